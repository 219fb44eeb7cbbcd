// SPDX-License-Identifier: MIT
// The reader slots of an LMDB database's lock file, 4,094 for every
// process together: a handle holds one only while it holds a snapshot,
// so that idle handles leave them to other processes, and a read that
// finds none free fails with EAGAIN, never as damage.
#include "../reliability/bounded_child.h"
#include "../support/dbm_handle.h"
#include "../support/temp_dir.h"
#include "lmdb_test_files.h"
#include "serving_child.h"

#include <ndbm/db.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sys/resource.h>
#include <vector>

namespace {

constexpr int slots = 4094;

// Handles on one database in the serving child: 'o' opens one more than
// there are slots, read-only, a third left as opened, a third after a fetch of a missing
// key, a third after a fetch that found its record and then a missing
// one; 'h' makes each fetch its record, so that each holds its snapshot,
// until one fails, waiting for no slot; 'c' closes one of those.
class IdleHandles {
public:
	explicit IdleHandles(const std::string &name) : name_(name) {}

	std::string serve(char request)
	{
		switch (request) {
		case 'o':
			return open_all();
		case 'h':
			return hold_all();
		case 'c':
			handles_.erase(handles_.begin());
			return "closed";
		}
		return "unknown request";
	}

private:
	std::string open_all()
	{
		rlimit files{};
		getrlimit(RLIMIT_NOFILE, &files);
		files.rlim_cur = files.rlim_max;
		if (files.rlim_max < 3 * slots || setrlimit(RLIMIT_NOFILE, &files) != 0)
			return "skipped: " + std::to_string(2 * slots) + " descriptors are past the limit";
		for (int i = 0; i <= slots; i++) {
			DbmHandle db = open_dbm(name_, O_RDONLY);
			if (db == nullptr)
				return "open " + std::to_string(i) + ": " + std::strerror(errno);
			if (i % 3 == 2 && as_string(dbm_fetch(db.get(), as_datum("k"))) != "v")
				return "fetch of k " + std::to_string(i) + ": " + std::strerror(errno);
			if (i % 3 != 0 && dbm_fetch(db.get(), as_datum("missing")).dptr != nullptr)
				return "a missing key found";
			handles_.push_back(std::move(db));
		}
		return "opened";
	}

	std::string hold_all()
	{
		int held = 0;
		for (DbmHandle &db : handles_) {
			if (db_set_wait(db.get(), 0) != 0)
				return std::string("db_set_wait: ") + std::strerror(errno);
			errno = 0;
			if (dbm_fetch(db.get(), as_datum("k")).dptr == nullptr)
				return "held " + std::to_string(held) + ", then " + std::strerror(errno) +
					(dbm_error(db.get()) ? "" : " without the error indicator");
			held++;
		}
		return "held all " + std::to_string(held);
	}

	std::string name_;
	std::vector<DbmHandle> handles_;
};

// What another process's open and fetch of the database do: "" when both
// work, else why not.
std::string open_and_fetch(const std::string &name, int flags)
{
	return in_bounded_child([&]() -> std::string {
		DbmHandle db = open_dbm(name, flags);
		if (db == nullptr)
			return std::string("open: ") + std::strerror(errno);
		return as_string(dbm_fetch(db.get(), as_datum("k"))) == "v"
			? ""
			: std::string("fetch: ") + std::strerror(errno);
	});
}

TEST(LmdbReaderSlots, IdleHandlesHoldNoneAndAFullTableFailsWithEagain)
{
	TempDir dir;
	std::string name = lmdb_name(dir);
	{
		DbmHandle db = open_dbm(name);
		ASSERT_NE(db, nullptr);
		ASSERT_EQ(dbm_store(db.get(), as_datum("k"), as_datum("v"), DBM_REPLACE), 0);
	}
	IdleHandles handles(name);
	ServingChild holder([&](char request) { return handles.serve(request); });
	std::string opened = holder.ask('o');
	if (opened.rfind(skipped_prefix, 0) == 0)
		GTEST_SKIP() << opened;
	ASSERT_EQ(opened, "opened");
	EXPECT_EQ(open_and_fetch(name, O_RDONLY), "") << "beside " << slots + 1 << " idle handles of another process";
	EXPECT_EQ(open_and_fetch(name, O_RDWR), "");

	// Each handle holding its snapshot takes a slot: the last ones find
	// none, and a new process's open none for its first read.
	std::string held = holder.ask('h');
	EXPECT_TRUE(held.rfind("held ", 0) == 0 && held.ends_with(", then " + std::string(std::strerror(EAGAIN))))
		<< held;
	EXPECT_EQ(open_and_fetch(name, O_RDONLY | O_NONBLOCK), std::string("open: ") + std::strerror(EAGAIN));
	ASSERT_EQ(holder.ask('c'), "closed");
	EXPECT_EQ(open_and_fetch(name, O_RDONLY | O_NONBLOCK), "") << "once a handle let its slot go";
}

}  // namespace
