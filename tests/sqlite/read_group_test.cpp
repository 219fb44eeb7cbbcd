// SPDX-License-Identifier: MIT
// Read groups of the file engine beside a writer in another process: one
// snapshot for a whole walk, however long it takes and however long it
// lies idle, while the writer commits without waiting for it.
#include "../test_support.h"

#include <ndbm/db.h>
#include <ndbm.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <thread>
#include <vector>

namespace {

// A process that commits, for ever, group after group: record n<i> and
// count = i, never waiting for a lock (a wait fails its store with
// EAGAIN).  It writes a byte to its pipe after each commit, and exits 0
// when told to stop, or at once with 100 + errno when a call fails.
class Writer {
public:
	explicit Writer(const std::string &name)
	{
		if (pipe(progress_) != 0 || pipe(stop_) != 0)
			return;
		pid_ = fork();
		if (pid_ == 0) {
			close(progress_[0]);
			close(stop_[1]);
			alarm(60);
			_exit(run(name));
		}
		close(progress_[1]);
		close(stop_[0]);
	}
	~Writer()
	{
		stop();
		close(progress_[0]);
	}
	Writer(const Writer &) = delete;
	Writer &operator=(const Writer &) = delete;

	// Waits until the writer has made count commits in all: false when
	// it ended first.
	bool committed(int count)
	{
		char byte;
		for (; seen_ < count; seen_++)
			if (read(progress_[0], &byte, 1) != 1)
				return false;
		return true;
	}

	// Stops it: its exit status, or -1.
	int stop()
	{
		if (pid_ <= 0)
			return -1;
		close(stop_[1]);
		int status = 0;
		pid_t pid = std::exchange(pid_, -1);
		return waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	}

private:
	int run(const std::string &name)
	{
		DBM *db = dbm_open(name.c_str(), O_RDWR, 0);
		if (db == nullptr || db_set_wait(db, 0) != 0)
			return 100 + errno;
		fcntl(stop_[0], F_SETFL, O_NONBLOCK);
		for (int i = 1;; i++) {
			char key[16], byte = 0;
			std::snprintf(key, sizeof key, "n%06d", i);
			std::string count = std::to_string(i);
			if (db_begin(db) != 0 ||
				dbm_store(db, as_datum(key), as_datum(std::string(100, 'w')), DBM_INSERT) != 0 ||
				dbm_store(db, as_datum("count"), as_datum(count), DBM_REPLACE) != 0 ||
				db_commit(db) != 0)
				return 100 + errno;
			if (write(progress_[1], &byte, 1) != 1 || read(stop_[0], &byte, 1) == 0)
				break;
		}
		return db_close(db) == 0 ? 0 : 100 + errno;
	}

	pid_t pid_ = -1;
	int seen_ = 0;  // the commits it has reported
	int progress_[2] = {-1, -1};
	int stop_[2] = {-1, -1};
};

// The snapshot is one from db_begin to db_commit: the records of exactly
// the first count commits, count among them, though the writer commits
// hundreds more meanwhile and the group lies idle past the time after
// which the library's thread ends an idle snapshot.
TEST(ReadGroup, AWalkBesideAWriterIsOneSnapshotAndTheWriterNeverWaits)
{
	TempDir dir;
	std::string name = dir / "db";
	{
		DbmHandle db = open_dbm(name);
		ASSERT_NE(db, nullptr);
		ASSERT_EQ(dbm_store(db.get(), as_datum("count"), as_datum("0"), DBM_INSERT), 0);
	}
	Writer writer(name);
	ASSERT_TRUE(writer.committed(20));
	DbmHandle reader = open_dbm(name, O_RDONLY);
	ASSERT_NE(reader, nullptr);
	DBM *r = reader.get();
	ASSERT_EQ(db_begin(r), 0) << std::strerror(errno);
	int count = std::stoi(as_string(dbm_fetch(r, as_datum("count"))));
	ASSERT_TRUE(writer.committed(count + 300));
	// Three times the idle time after which the thread ends a snapshot.
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	ASSERT_TRUE(writer.committed(count + 400));

	std::vector<std::string> keys = walk(r);
	EXPECT_EQ(dbm_error(r), 0) << std::strerror(errno);
	ASSERT_EQ(keys.size(), static_cast<size_t>(count) + 1);
	EXPECT_EQ(keys.front(), "count");
	for (int i = 1; i <= count; i++) {
		char key[16];
		std::snprintf(key, sizeof key, "n%06d", i);
		EXPECT_EQ(keys[static_cast<size_t>(i)], key);
	}
	EXPECT_EQ(as_string(dbm_fetch(r, as_datum("count"))), std::to_string(count));
	ASSERT_EQ(db_commit(r), 0);
	EXPECT_GE(std::stoi(as_string(dbm_fetch(r, as_datum("count")))), count + 400);
	EXPECT_EQ(writer.stop(), 0) << "100 + errno: a store or commit of the writer failed";
}

}  // namespace
