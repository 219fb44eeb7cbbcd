// SPDX-License-Identifier: MIT
// A database replaced while other processes have it open, as index
// builders replace one: a new database built under a name of its own and
// renamed over the old with rename(2), or published over it with
// db_publish(DB_PUBLISH_REPLACE).  Every handle is a process of its own.
// Handles open on the old database read it whole or fail with ESTALE, and
// never see a record of the new one; their stores fail with ESTALE and
// never reach the new one; every store acknowledged through a handle on
// the new database stays; a new open finds the new database whole; and
// nothing an old database left beside the name, however its handles
// ended, reaches the new one.
#include "agent.h"
#include "bounded_child.h"
#include "run_config.h"

#include "../test_support.h"

#include <ndbm/db.h>
#include <ndbm.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

namespace {

// The records of a database made by make(), as an agent's walk gives
// them: prefix0 to prefixN-1, each holding data.
std::string records(const std::string &prefix, int count, const std::string &data)
{
	std::vector<std::string> keys;
	for (int i = 0; i < count; i++)
		keys.push_back(prefix + std::to_string(i));
	std::sort(keys.begin(), keys.end());
	std::string walked;
	for (const std::string &key : keys)
		walked += key + "=" + data + " ";
	return walked;
}

// Makes the database name with those records, in a process of its own.
std::string make(const std::string &name, const std::string &prefix, int count, const std::string &data)
{
	return in_bounded_child([&]() -> std::string {
		DBM *db = dbm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
		if (db == nullptr)
			return std::string("dbm_open: ") + std::strerror(errno);
		for (int i = 0; i < count; i++)
			if (dbm_store(db, as_datum(prefix + std::to_string(i)), as_datum(data), DBM_INSERT) != 0)
				return std::string("dbm_store: ") + std::strerror(errno);
		return db_close(db) == 0 ? "" : std::string("db_close: ") + std::strerror(errno);
	});
}

// The records a new read-only handle finds, and whether db_check passes.
std::string walk_of(const std::string &name)
{
	Agent reader(name, O_RDONLY);
	return reader.opened() ? reader.walk() : "cannot open";
}

std::string checked(const std::string &name)
{
	return in_bounded_child([&]() -> std::string {
		DbmHandle db = open_dbm(name, O_RDONLY);
		if (db == nullptr)
			return std::string("dbm_open: ") + std::strerror(errno);
		return db_check(db.get()) == 0 ? "" : std::string("db_check: ") + std::strerror(errno);
	});
}

class ReliabilityReplace : public testing::Test {
protected:
	TempDir dir;
	std::string name = dir / "index";
	std::string file = name + ".db";
	std::string built = dir / "built";
	const std::string new_records = records("new", 40, "n");

	void SetUp() override
	{
		ASSERT_EQ(make(name, "old", 60, "o"), "");
	}

	// The new database, built apart and renamed over the old.
	void rename_new_over_old()
	{
		ASSERT_EQ(make(built, "new", 40, "n"), "");
		ASSERT_EQ(rename((built + ".db").c_str(), file.c_str()), 0) << std::strerror(errno);
	}
};

// An old walk goes on in the old database, whole, or fails with ESTALE.
void expect_old_or_stale(const std::string &walked, const std::string &old)
{
	EXPECT_TRUE(walked == old || walked == error_answer(ESTALE)) << walked.substr(0, 200);
}

TEST_F(ReliabilityReplace, HandlesOpenOnADatabaseRenamedOver)
{
	Agent old_reader(name, O_RDONLY), old_writer(name, O_RDWR);
	ASSERT_TRUE(old_reader.opened() && old_writer.opened());
	ASSERT_EQ(old_writer.store("old_late", "o"), "ok");
	const std::string old_whole = walk_of(name);
	std::string first = old_reader.walk_begin(10);
	ASSERT_EQ(first, old_whole.substr(0, first.size()));
	rename_new_over_old();

	Agent new_writer(name, O_RDWR);
	ASSERT_TRUE(new_writer.opened());
	ASSERT_EQ(new_writer.store("new_fresh", "n"), "ok");
	EXPECT_EQ(walk_of(name), new_records + "new_fresh=n ");
	std::string rest = old_reader.walk_rest();
	EXPECT_TRUE(first + rest == old_whole || rest == error_answer(ESTALE)) << rest.substr(0, 200);
	expect_old_or_stale(old_reader.walk(), old_whole);
	EXPECT_EQ(old_writer.store("old_after", "o"), error_answer(ESTALE));
	EXPECT_EQ(old_writer.close(), "ok");
	EXPECT_EQ(old_reader.close(), "ok");
	EXPECT_EQ(new_writer.store("new_after", "n"), "ok");
	EXPECT_EQ(new_writer.close(), "ok");
	EXPECT_EQ(walk_of(name), new_records + "new_after=n new_fresh=n ");
	EXPECT_EQ(checked(name), "");
}

// The old database's last handle closes after the new database has taken
// stores: its close copies its own log into its own file, and nothing of
// the new one's is lost.
TEST_F(ReliabilityReplace, TheOldDatabasesLastCloseLosesNoStoreOfTheNewOne)
{
	Agent old_writer(name, O_RDWR);
	ASSERT_TRUE(old_writer.opened());
	ASSERT_EQ(old_writer.store("old_late", "o"), "ok");
	rename_new_over_old();
	std::string stored;
	{
		Agent new_writer(name, O_RDWR);
		ASSERT_TRUE(new_writer.opened());
		for (int i = 0; i < 5; i++) {
			ASSERT_EQ(new_writer.store("fresh" + std::to_string(i), "n"), "ok");
			stored += "fresh" + std::to_string(i) + "=n ";
		}
		EXPECT_EQ(new_writer.close(), "ok");
	}
	EXPECT_EQ(old_writer.close(), "ok");
	EXPECT_EQ(walk_of(name), stored + new_records);
	EXPECT_EQ(checked(name), "");
}

// A writer killed with its commits in the log, not yet in the file: the
// log stays beside the name, and the database renamed over it must not
// take it for its own.
TEST_F(ReliabilityReplace, TheLogOfAKilledWriterStaysTheOldDatabases)
{
	ASSERT_EQ(in_bounded_child([&] {
		DBM *db = dbm_open(name.c_str(), O_RDWR, 0);
		for (int i = 0; db != nullptr && i < 200; i++)
			dbm_store(db, as_datum("old" + std::to_string(i)), as_datum(std::string(300, 'k')), DBM_REPLACE);
		raise(SIGKILL);
		return std::string();
	}), std::string("killed by signal ") + strsignal(SIGKILL));
	rename_new_over_old();
	EXPECT_EQ(walk_of(name), new_records);
	EXPECT_EQ(checked(name), "");
}

// Frames left in the log after every handle closed: a reader in the
// middle of a transaction kept the writer's close from copying them into
// the file.  They are the old database's.
TEST_F(ReliabilityReplace, FramesLeftInTheLogAfterEveryCloseStayTheOldDatabases)
{
	int held[2], release[2];
	ASSERT_EQ(pipe(held), 0);
	ASSERT_EQ(pipe(release), 0);
	pid_t pid = fork();
	if (pid == 0) {
		alarm(30);
		sqlite3 *conn = nullptr;
		char byte = 0;
		bool holding = sqlite3_open_v2(file.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
			sqlite3_exec(conn, "BEGIN; SELECT count(*) FROM records", nullptr, nullptr, nullptr) == SQLITE_OK;
		_exit(holding && write(held[1], "h", 1) == 1 && read(release[0], &byte, 1) == 1 ? 0 : 1);
	}
	char byte = 0;
	ASSERT_EQ(read(held[0], &byte, 1), 1);
	{
		Agent writer(name, O_RDWR);
		ASSERT_TRUE(writer.opened());
		for (int i = 0; i < 100; i++)
			ASSERT_EQ(writer.store("old" + std::to_string(i), std::string(200, 'f')), "ok");
		EXPECT_EQ(writer.close(), "ok");
	}
	ASSERT_EQ(write(release[1], "r", 1), 1);
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	struct stat log;
	ASSERT_EQ(stat((file + "-wal").c_str(), &log), 0);
	ASSERT_GT(log.st_size, 32) << "the log was emptied after all";
	rename_new_over_old();
	EXPECT_EQ(walk_of(name), new_records);
	EXPECT_EQ(checked(name), "");
}

}  // namespace
