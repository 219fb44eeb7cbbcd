// SPDX-License-Identifier: MIT
// The calls of <ndbm/db.h> that tend a database as a whole: rollback, the lock
// wait, compaction, the check and db_info, on real files.
#include "../test_support.h"
#include "../support/info_details.h"
#include "../support/transaction_holder.h"

#include <ndbm/db.h>
#include <ndbm.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace {

// Runs the whole-database calls on a real file in a temporary directory and judges them by return
// value and errno, by what later fetches and walks find, and by the files on disk. The fixture
// keeps two names for one database: handles are opened by the name without its suffix, while size
// checks, byte edits and direct SQLite access use the one ending in .db. Tests close the handle
// before they change the file from outside, then open a new one to see the effect. The last test
// sets a second writer against the handle to measure how long a store waits.
class DbAdmin : public testing::Test {
protected:
	TempDir dir;
	std::string file = dir / "db";
	std::string path = file + ".db";

	// The bytes the database takes on disk, its log included.
	uintmax_t disk_bytes() const
	{
		uintmax_t bytes = std::filesystem::file_size(path);
		std::error_code none;
		// The error_code overload reports a missing log instead of throwing, and the database file
		// then counts alone.
		uintmax_t log = std::filesystem::file_size(path + "-wal", none);
		return none ? bytes : bytes + log;
	}

	// Keys are the decimal numbers from 0 to count-1. A failed ASSERT_EQ leaves only this helper,
	// so the calling test goes on with fewer records.
	void store_records(DBM *db, int count, size_t size)
	{
		for (int i = 0; i < count; i++)
			ASSERT_EQ(dbm_store(db, as_datum(std::to_string(i)), as_datum(std::string(size, 'x')),
					  DBM_REPLACE),
				0);
	}

	// Runs sql on the database file through SQLite itself.
	void sqlite_exec(const char *sql) const
	{
		sqlite3 *conn = nullptr;
		ASSERT_EQ(sqlite3_open(path.c_str(), &conn), SQLITE_OK);
		EXPECT_EQ(sqlite3_exec(conn, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
		sqlite3_close(conn);
	}

	// Gives the first column of the first row, or -1 if any step fails, so it suits only queries
	// whose expected value is not -1.
	int sqlite_int(const char *sql) const
	{
		sqlite3 *conn = nullptr;
		sqlite3_stmt *stmt = nullptr;
		int value = -1;
		if (sqlite3_open_v2(path.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
			sqlite3_prepare_v2(conn, sql, -1, &stmt, nullptr) == SQLITE_OK &&
			sqlite3_step(stmt) == SQLITE_ROW)
			value = sqlite3_column_int(stmt, 0);
		// The statement goes first: sqlite3_close refuses a connection that still has one.
		sqlite3_finalize(stmt);
		sqlite3_close(conn);
		return value;
	}
};

TEST_F(DbAdmin, HandlesTheCallsCannotServeAreRefused)
{
	// Value-initialised, so its slots and internal pointer are null, and each call has to refuse
	// it before using them.
	DB other{};
	struct db_info info;
	const std::pair<const char *, std::function<int(DB *)>> calls[] = {
		{"db_rollback", db_rollback},
		{"db_publish", [](DB *db) { return db_publish(db, 0); }},
		{"db_seek",
			[](DB *db) {
				DBT k{}, rk, rd;
				return db_seek(db, &k, &rk, &rd);
			}},
		{"db_set_wait", [](DB *db) { return db_set_wait(db, 10); }},
		{"db_compact", db_compact},
		{"db_check", db_check},
		{"db_info", [&](DB *db) { return db_info(db, &info); }},
	};
	for (const auto &[name, call] : calls) {
		// A successful call need not reset errno, so an EINVAL left by the previous call could
		// otherwise pass for this one's.
		errno = 0;
		EXPECT_EQ(call(nullptr), -1) << name;
		EXPECT_EQ(errno, EINVAL) << name;
		errno = 0;
		EXPECT_EQ(call(&other), -1) << name;
		EXPECT_EQ(errno, EINVAL) << name;
	}
}

TEST_F(DbAdmin, RollbackUndoesTheTransactionAndCloseThenCommitsNothing)
{
	DbmHandle db = open_dbm(file);
	ASSERT_NE(db, nullptr);
	ASSERT_EQ(dbm_store(db.get(), as_datum("kept"), as_datum("1"), DBM_INSERT), 0);
	EXPECT_EQ(db_rollback(db.get()), -1);
	EXPECT_EQ(errno, EINVAL);
	// Clears any error the refused rollback left, so that the dbm_error check below speaks for the
	// calls after it.
	dbm_clearerr(db.get());

	ASSERT_EQ(db_begin(db.get()), 0);
	store_records(db.get(), 100, 10);
	ASSERT_EQ(dbm_delete(db.get(), as_datum("kept")), 0);
	ASSERT_EQ(db_rollback(db.get()), 0);
	EXPECT_EQ(as_string(dbm_fetch(db.get(), as_datum("kept"))), "1");
	EXPECT_EQ(dbm_fetch(db.get(), as_datum("5")).dptr, nullptr);
	EXPECT_EQ(dbm_error(db.get()), 0);

	// This time the handle is closed right after the rollback; the walk on a new handle must find
	// "kept" and nothing else.
	ASSERT_EQ(db_begin(db.get()), 0);
	store_records(db.get(), 3, 10);
	ASSERT_EQ(db_rollback(db.get()), 0);
	db.reset();
	db = open_dbm(file, O_RDONLY);
	ASSERT_NE(db, nullptr);
	datum first = dbm_firstkey(db.get());
	EXPECT_EQ(as_string(first), "kept");
	EXPECT_EQ(dbm_nextkey(db.get()).dptr, nullptr);
}

TEST_F(DbAdmin, CompactGivesBackTheSpaceOfDeletedRecordsAndKeepsTheRest)
{
	DbmHandle db = open_dbm(file);
	ASSERT_NE(db, nullptr);
	// 100 records of 100,000 bytes make 10,000,000 bytes of data. Deleting 99 leaves about
	// 100,000, yet the disk use stays above 10,000,000 until the compaction brings it under
	// 1,000,000.
	store_records(db.get(), 100, 100000);
	for (int i = 1; i < 100; i++)
		ASSERT_EQ(dbm_delete(db.get(), as_datum(std::to_string(i))), 0);
	uintmax_t before = disk_bytes();
	ASSERT_GT(before, 10000000u);

	ASSERT_EQ(db_compact(db.get()), 0) << std::strerror(errno);
	EXPECT_LT(disk_bytes(), 1000000u);
	EXPECT_EQ(as_string(dbm_fetch(db.get(), as_datum("0"))), std::string(100000, 'x'));
	EXPECT_EQ(dbm_store(db.get(), as_datum("after"), as_datum("compact"), DBM_INSERT), 0);

	// Compaction is refused inside a transaction, and the refusal must leave that transaction able
	// to commit.
	ASSERT_EQ(db_begin(db.get()), 0);
	EXPECT_EQ(db_compact(db.get()), -1);
	EXPECT_EQ(errno, EINVAL);
	ASSERT_EQ(db_commit(db.get()), 0);
	db.reset();

	EXPECT_LT(std::filesystem::file_size(path), 1000000u);
	// Both values live in the database header and must survive the compaction.
	EXPECT_EQ(sqlite_int("PRAGMA application_id"), 0x6e64626d);
	EXPECT_EQ(sqlite_int("PRAGMA user_version"), 2);
	db = open_dbm(file, O_RDONLY);
	ASSERT_NE(db, nullptr);
	EXPECT_EQ(as_string(dbm_fetch(db.get(), as_datum("after"))), "compact");
	EXPECT_EQ(db_compact(db.get()), -1);
	EXPECT_EQ(errno, EPERM);
}

TEST_F(DbAdmin, InfoReportsTheDatabasesFigures)
{
	DbmHandle db = open_dbm(file);
	ASSERT_NE(db, nullptr);
	store_records(db.get(), 50, 10000);
	for (int i = 0; i < 40; i++)
		ASSERT_EQ(dbm_delete(db.get(), as_datum(std::to_string(i))), 0);
	struct db_info info;
	ASSERT_EQ(db_info(db.get(), &info), 0);
	EXPECT_EQ(info.records, 10u);
	EXPECT_EQ(info.page_size, 4096u);
	EXPECT_EQ(info.file_bytes % info.page_size, 0u);
	// The 40 deleted records held 400,000 bytes; the test asks for more than nine tenths of that,
	// 360,000, as free pages.
	EXPECT_GT(info.free_bytes, 40u * 10000 * 9 / 10);
	EXPECT_LT(info.free_bytes, info.file_bytes);
	EXPECT_EQ(info.format_version, 2);
	EXPECT_STREQ(info.journal_mode, "wal");
	// The details: the free pages, and the bytes of the log, which holds
	// every commit since the database was created.
	EXPECT_EQ(detail_figure(info, "free_pages"), info.free_bytes / info.page_size) << info.details;
	// A missing figure becomes 0 here and fails the comparison.
	EXPECT_GT(detail_figure(info, "log_bytes").value_or(0), 40u * 10000) << info.details;
	EXPECT_EQ(detail_figure(info, "log_bytes"), std::filesystem::file_size(path + "-wal")) << info.details;
	EXPECT_EQ(db_info(db.get(), nullptr), -1);
	EXPECT_EQ(errno, EINVAL);

	ASSERT_EQ(db_compact(db.get()), 0);
	ASSERT_EQ(db_info(db.get(), &info), 0);
	EXPECT_EQ(info.free_bytes, 0u);
	EXPECT_EQ(info.records, 10u);
	EXPECT_EQ(detail_figure(info, "free_pages"), 0u) << info.details;
	EXPECT_EQ(detail_figure(info, "log_bytes"), 0u) << info.details;
	db.reset();

	db = open_dbm(file, O_RDONLY);
	ASSERT_NE(db, nullptr);
	ASSERT_EQ(db_info(db.get(), &info), 0);
	EXPECT_EQ(info.records, 10u);
	EXPECT_EQ(info.file_bytes, std::filesystem::file_size(path));
	EXPECT_STREQ(info.journal_mode, "wal");
}

TEST_F(DbAdmin, CheckPassesAnIntactDatabaseAndFindsDamage)
{
	{
		DbmHandle db = open_dbm(file);
		ASSERT_NE(db, nullptr);
		store_records(db.get(), 300, 100);
		EXPECT_EQ(db_check(db.get()), 0);
	}
	DbmHandle db = open_dbm(file, O_RDONLY);
	ASSERT_NE(db, nullptr);
	EXPECT_EQ(db_check(db.get()), 0);
	db.reset();

	// A record whose key SQLite holds as text: no lookup by bytes finds it.
	sqlite_exec("INSERT INTO records VALUES('text key', x'00')");
	db = open_dbm(file, O_RDONLY);
	ASSERT_NE(db, nullptr);
	errno = 0;
	EXPECT_EQ(db_check(db.get()), -1);
	EXPECT_EQ(errno, EIO);
	EXPECT_NE(dbm_error(db.get()), 0);
	db.reset();
	// With the text key gone, a later failure can come only from the overwritten page.
	sqlite_exec("DELETE FROM records WHERE typeof(key) = 'text'");

	std::string bytes = read_file(path);
	ASSERT_GT(bytes.size(), 3 * 4096u);
	// Overwrites bytes 8192 to 12287, the third 4096-byte page, and leaves the first page whole.
	std::fill(bytes.begin() + 2 * 4096, bytes.begin() + 3 * 4096, '\x5a');
	write_file(path, bytes);
	db = open_dbm(file, O_RDONLY);
	// The open itself may already meet the damage; that passes too, provided it reports EIO.
	if (db == nullptr) {
		EXPECT_EQ(errno, EIO);
		return;
	}
	errno = 0;
	EXPECT_EQ(db_check(db.get()), -1);
	EXPECT_EQ(errno, EIO);
}

// Another process holds a transaction; the handle waits for it as
// db_set_wait says.
TEST_F(DbAdmin, WaitForAnotherWriterIsSetPerHandle)
{
	using Clock = std::chrono::steady_clock;
	{
		DbmHandle db = open_dbm(file);
		ASSERT_NE(db, nullptr);
	}
	DbmHandle db = open_dbm(file);
	ASSERT_NE(db, nullptr);
	TransactionHolder holder(file);

	ASSERT_EQ(db_set_wait(db.get(), 0), 0);
	EXPECT_EQ(dbm_store(db.get(), as_datum("parent"), as_datum("1"), DBM_REPLACE), -1);
	EXPECT_EQ(errno, EAGAIN);
	// O_NONBLOCK makes the open itself give up while the other writer holds its transaction.
	DBM *nonblocking = dbm_open(file.c_str(), O_RDWR | O_NONBLOCK, 0);
	EXPECT_EQ(nonblocking, nullptr);
	EXPECT_EQ(errno, EAGAIN);
	dbm_close(nonblocking);

	ASSERT_EQ(db_set_wait(db.get(), 300), 0);
	Clock::time_point start = Clock::now();
	EXPECT_EQ(dbm_store(db.get(), as_datum("parent"), as_datum("1"), DBM_REPLACE), -1);
	EXPECT_EQ(errno, EAGAIN);
	// Only the lower bound is checked, since a loaded machine may take longer.
	EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));

	ASSERT_EQ(db_set_wait(db.get(), 10000), 0);
	dbm_clearerr(db.get());
	// Releasing from a second thread lets the store below wait meanwhile; it must succeed whether
	// it starts before or after the release.
	std::thread releaser([&] { holder.release(); });
	EXPECT_EQ(dbm_store(db.get(), as_datum("parent"), as_datum("1"), DBM_REPLACE), 0);
	releaser.join();
	// This test never stores the key "holder" itself, so finding it shows that the other writer's
	// transaction was committed.
	EXPECT_EQ(as_string(dbm_fetch(db.get(), as_datum("holder"))), "1");
}

}  // namespace
