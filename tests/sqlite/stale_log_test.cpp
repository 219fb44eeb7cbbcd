// SPDX-License-Identifier: MIT
// A database created where an earlier one was removed by its name alone:
// the journal, log and index the earlier one left beside the name belong
// to no database, and nothing of them may reach the new one, however it
// is created.
#include "../test_support.h"

#include <ndbm/db.h>
#include <ndbm.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

enum class Creation { open_create, open_exclusive, publish };

struct StaleCase {
	const char *name;
	bool log, index, journal;  // what is left beside the name
	Creation creation;
};

// The log and index of a database of 300 records, as they stood while it
// was open: the log holds every one of its commits, in frames whose
// checksums hold for any file of the library's page size.  The database
// and its files are then removed.
void leave_old_log(const std::string &name, bool log, bool index)
{
	DbmHandle old = open_dbm(name, O_RDWR | O_CREAT);
	ASSERT_NE(old, nullptr);
	for (int i = 0; i < 300; i++) {
		std::string key = "old" + std::to_string(i);
		ASSERT_EQ(dbm_store(old.get(), as_datum(key), as_datum(std::string(200, 'o')), DBM_REPLACE), 0);
	}
	std::string wal = read_file(name + ".db-wal"), shm = read_file(name + ".db-shm");
	ASSERT_FALSE(wal.empty());
	old.reset();
	for (const char *suffix : {".db", ".db-wal", ".db-shm"})
		fs::remove(name + suffix);
	if (log)
		write_file(name + ".db-wal", wal);
	if (index)
		write_file(name + ".db-shm", shm);
}

// The rollback journal of a transaction cut short in another program's
// database of the same page size: hot beside a file no one has locked,
// so that an opener would copy that database's pages over it.
void leave_hot_journal(const std::string &name, const std::string &other)
{
	sqlite3 *raw = nullptr;
	ASSERT_EQ(sqlite3_open(other.c_str(), &raw), SQLITE_OK);
	const char *sql =
		"PRAGMA journal_mode=DELETE; PRAGMA cache_size=2;"
		"CREATE TABLE t(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200)"
		" INSERT INTO t SELECT randomblob(500) FROM n;"
		"BEGIN; UPDATE t SET x = randomblob(500);";
	ASSERT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
	std::string journal = read_file(other + "-journal");
	sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr);
	sqlite3_close(raw);
	ASSERT_GT(journal.size(), 512u);
	write_file(name + ".db-journal", journal);
}

// Creates the database name as the case says, holding one record.
void create(const std::string &name, Creation creation)
{
	if (creation == Creation::publish) {
		DB *db = db_open_staged(name.c_str(), 0644);
		ASSERT_NE(db, nullptr) << std::strerror(errno);
		ASSERT_EQ(dbm_store(db, as_datum("new"), as_datum("1"), DBM_INSERT), 0);
		ASSERT_EQ(db_publish(db, 0), 0) << std::strerror(errno);
		return;
	}
	int flags = O_RDWR | O_CREAT | (creation == Creation::open_exclusive ? O_EXCL : 0);
	DbmHandle db = open_dbm(name, flags);
	ASSERT_NE(db, nullptr) << std::strerror(errno);
	ASSERT_EQ(dbm_store(db.get(), as_datum("new"), as_datum("1"), DBM_INSERT), 0);
}

void PrintTo(const StaleCase &c, std::ostream *os)
{
	*os << c.name;
}

class StaleCompanions : public testing::TestWithParam<StaleCase> {
protected:
	TempDir dir;
	std::string name = dir / "db";
};

TEST_P(StaleCompanions, NeverReachTheNewDatabase)
{
	const StaleCase &c = GetParam();
	if (c.log || c.index)
		leave_old_log(name, c.log, c.index);
	if (c.journal)
		leave_hot_journal(name, dir / "other.db");
	create(name, c.creation);
	DbmHandle db = open_dbm(name, O_RDONLY);
	ASSERT_NE(db, nullptr) << std::strerror(errno);
	EXPECT_EQ(walk(db.get()), std::vector<std::string>{"new"});
	EXPECT_EQ(db_check(db.get()), 0) << std::strerror(errno);
}

const StaleCase stale_cases[] = {
	{"log_open", true, false, false, Creation::open_create},
	{"log_exclusive", true, false, false, Creation::open_exclusive},
	{"log_publish", true, false, false, Creation::publish},
	{"log_and_index_open", true, true, false, Creation::open_create},
	{"log_and_index_publish", true, true, false, Creation::publish},
	{"index_open", false, true, false, Creation::open_create},
	{"hot_journal_open", false, false, true, Creation::open_create},
	{"hot_journal_publish", false, false, true, Creation::publish},
};

INSTANTIATE_TEST_SUITE_P(Cases, StaleCompanions, testing::ValuesIn(stale_cases),
	[](const testing::TestParamInfo<StaleCase> &info) { return std::string(info.param.name); });

}  // namespace
