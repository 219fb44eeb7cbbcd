// SPDX-License-Identifier: MIT
// Databases a user may read but not write, as that user: the directory
// not writable, or the log of a killed writer owned by someone else.
// Opens are refused or calls fail cleanly, reads that work are right, and
// nothing is lost.
#include "bounded_child.h"
#include "database_contents.h"
#include "records.h"

#include "../test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <set>
#include <sys/stat.h>

namespace {

// Builds a database of 50 records, takes write access away, then has a child process open it both
// ways, read it whole and try a store. A refusal has to carry one of these errnos. The fixture's
// map of expected records is what both the child's reads and the parent's closing read are
// compared with, so stores go through the fixture's helper to keep it in step.
const std::set<int> permission_errnos = {EACCES, EPERM, EROFS};

// Reads and writes as the user nobody; returns what went wrong.
std::string use_unprivileged(const std::string &file, const Records &expected)
{
	// The user is changed in the child alone, since the parent still needs its rights to restore
	// modes and read the database afterwards.
	return in_bounded_child(
		[&]() -> std::string {
			// The group goes first: once the user is no longer root, setgid would be refused. A
			// run that did not start as root keeps its own user.
			if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
				return "cannot become nobody";
			std::string problems;
			for (int flags : {O_RDONLY, O_RDWR}) {
				std::string how = flags == O_RDONLY ? "read-only: " : "read-write: ";
				errno = 0;
				DbmHandle db = open_dbm(file, flags);
				if (db == nullptr) {
					if (permission_errnos.count(errno) == 0)
						problems += how + "dbm_open failed with " + std::strerror(errno) + "; ";
					continue;
				}
				std::optional<Records> found = read_all(db.get());
				if (!found)
					problems += how + "reading failed: " + std::strerror(errno) + "; ";
				else if (*found != expected)
					problems += how +
						"the records read differ: " + first_difference(*found, expected) + "; ";
				// Clears the indicator so that dbm_error below speaks of the store and not of an
				// earlier failed read.
				dbm_clearerr(db.get());
				errno = 0;
				int status = dbm_store(db.get(), as_datum("new"), as_datum("data"), DBM_REPLACE);
				if (status == 0)
					problems += how + "a store worked where the user may not write; ";
				else if (dbm_error(db.get()) == 0 || permission_errnos.count(errno) == 0)
					problems += how + "a store failed with " + std::strerror(errno) +
						", dbm_error " + std::to_string(dbm_error(db.get())) + "; ";
			}
			return problems;
		},
		20);
}

class ReliabilityPermission : public testing::Test {
protected:
	TempDir dir;
	std::string file = dir / "db";
	Records expected;

	void SetUp() override
	{
		ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
		DbmHandle db = open_dbm(file);
		ASSERT_NE(db, nullptr);
		for (int i = 0; i < 50; i++)
			store(db.get(), "r" + std::to_string(i), 10 + i * 53);
	}

	void store(DBM *db, const std::string &key, size_t size)
	{
		// The size is also the tag, so a record's data can be rebuilt from its size alone.
		std::string data = tagged_bytes(size, size);
		ASSERT_EQ(dbm_store(db, as_datum(key), as_datum(data), DBM_REPLACE), 0);
		expected[key] = data;
	}
};

TEST_F(ReliabilityPermission, ADirectoryTheUserCannotWrite)
{
	// The file itself is writable by everyone, which leaves the directory's mode as the only
	// hindrance.
	ASSERT_EQ(chmod((file + ".db").c_str(), 0666), 0);
	ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
	EXPECT_EQ(use_unprivileged(file, expected), "");
	// Write access has to be back before the read-write open below.
	ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
	EXPECT_EQ(first_difference(read_all(file, O_RDWR).value_or(Records{}), expected), "");
}

TEST_F(ReliabilityPermission, TheLogOfAKilledWriterOwnedBySomeoneElse)
{
	ASSERT_EQ(in_bounded_child([&] {
		DbmHandle db = open_dbm(file, O_RDWR);
		for (int i = 0; db != nullptr && i < 30; i++)
			store(db.get(), "w" + std::to_string(i), 100 + i);
		// SIGKILL runs no destructors, so the handle is never closed and the log stays behind.
		raise(SIGKILL);
		return std::string();
	}),
		std::string("killed by signal ") + strsignal(SIGKILL));
	// The child's stores changed only its own copy of the map. The parent repeats them here: w5,
	// for instance, is 105 bytes with tag 105.
	for (int i = 0; i < 30; i++)
		expected["w" + std::to_string(i)] = tagged_bytes(100 + i, 100 + i);
	struct stat st;
	ASSERT_EQ(stat((file + ".db-wal").c_str(), &st), 0) << "the killed writer leaves its log";
	EXPECT_EQ(use_unprivileged(file, expected), "");
	EXPECT_EQ(first_difference(read_all(file, O_RDWR).value_or(Records{}), expected), "");
}

}  // namespace
