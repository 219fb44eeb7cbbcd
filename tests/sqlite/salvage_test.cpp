// SPDX-License-Identifier: MIT
// db_salvage on the file engine: databases damaged on disk in several
// ways give back every record that can still be read, byte for byte,
// none that was deleted, and nothing of their files changes.
#include "../reliability/run_config.h"
#include "../test_support.h"
#include "../support/database_pages.h"

#include <ndbm/db.h>
#include <ndbm.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using Records = std::map<std::string, std::string>;
using RecordList = std::vector<std::pair<std::string, std::string>>;

struct Salvaged {
	int status = 0;
	int err = 0;
	RecordList records;  // in the order db_salvage handed them on
	db_salvage_report report{};
};

int take(void *context, const DBT *key, const DBT *data)
{
	static_cast<RecordList *>(context)->emplace_back(std::string(static_cast<const char *>(key->data), key->size),
		std::string(static_cast<const char *>(data->data), data->size));
	return 0;
}

Salvaged salvage(const std::string &name)
{
	Salvaged s;
	s.status = db_salvage(name.c_str(), take, &s.records, &s.report);
	s.err = s.status != 0 ? errno : 0;
	return s;
}

// Every record of the database, in the order of a walk.
RecordList walked(const std::string &name)
{
	RecordList records;
	DbmHandle db = open_dbm(name, O_RDONLY);
	if (!db)
		return records;
	for (const std::string &key : walk(db.get()))
		records.emplace_back(key, as_string(dbm_fetch(db.get(), as_datum(key))));
	return records;
}

// The files of a directory and their bytes.
std::map<std::string, std::string> files_of(const TempDir &dir)
{
	std::map<std::string, std::string> files;
	for (const std::string &entry : dir.entries())
		files[entry] = read_file(dir / entry);
	return files;
}

std::string small_key(int i)
{
	char key[16];
	std::snprintf(key, sizeof key, "r%07d", i);
	return key;
}

// Small records in keys that no other bytes of the file hold, and large
// ones whose data lives in large_data rows with overflow chains; a key
// of several pages, kept in an overflow chain of the records tree.
Records some_records(int small)
{
	Records records;
	for (int i = 0; i < small; i++)
		records[small_key(i)] = std::string(static_cast<size_t>(20 + i % 150), 'x');
	for (int i = 0; i < 12; i++)
		records["large" + std::to_string(i)] = std::string(static_cast<size_t>(5000 + i * 20000), 'L');
	records[std::string(9000, 'K')] = "a long key";
	records[""] = "an empty key";
	records[std::string("\0\xff", 2)] = std::string("\0\n", 2);
	return records;
}

void store_all(const std::string &name, const Records &records)
{
	DbmHandle db = open_dbm(name);
	ASSERT_TRUE(db);
	ASSERT_EQ(db_begin(db.get()), 0);
	for (const auto &[key, data] : records)
		ASSERT_EQ(dbm_store(db.get(), as_datum(key), as_datum(data), DBM_REPLACE), 0);
	ASSERT_EQ(db_commit(db.get()), 0);
}

// Stores records in a child that is killed once they are committed,
// with the database open, so that the transactions stay in the log, not
// yet copied into the file.
void store_and_die(const std::string &name, const std::vector<Records> &transactions)
{
	pid_t pid = fork();
	if (pid == 0) {
		DBM *db = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
		for (const Records &records : transactions) {
			if (db == nullptr || db_begin(db) != 0)
				_exit(1);
			for (const auto &[key, data] : records)
				if (dbm_store(db, as_datum(key), as_datum(data), DBM_REPLACE) != 0)
					_exit(1);
			if (db_commit(db) != 0)
				_exit(1);
		}
		raise(SIGKILL);
	}
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child did not store";
}

// Runs sql on the database file through SQLite itself.
void sqlite_exec(const std::string &path, const std::string &sql)
{
	sqlite3 *conn = nullptr;
	ASSERT_EQ(sqlite3_open(path.c_str(), &conn), SQLITE_OK);
	EXPECT_EQ(sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
	sqlite3_close(conn);
}

// Each small key's bytes that bytes hold, with where they begin.
template <class Visit>
void for_each_small_key(std::string_view bytes, Visit visit)
{
	size_t length = small_key(0).size();
	for (size_t at = bytes.find('r'); at != std::string::npos && at + length <= bytes.size();
		at = bytes.find('r', at + 1)) {
		std::string_view key = bytes.substr(at, length);
		if (key.find_first_not_of("0123456789", 1) == std::string::npos)
			visit(std::string(key), at);
	}
}

// The page that holds each small key, where one alone does.
std::map<std::string, size_t> pages_of_small_keys(const std::string &file)
{
	std::map<std::string, size_t> pages;
	std::map<std::string, int> seen;
	for_each_small_key(file, [&](const std::string &key, size_t at) {
		if (seen[key]++ == 0)
			pages[key] = at / page_size_of(file) + 1;
		else
			pages.erase(key);
	});
	return pages;
}

// Fifty pages of the file, its first excepted, chosen at random.
std::vector<size_t> fifty_pages(const std::string &file, std::mt19937 &random)
{
	std::vector<size_t> pages;
	for (size_t p = 2; p <= page_count_of(file); p++)
		pages.push_back(p);
	std::shuffle(pages.begin(), pages.end(), random);
	pages.resize(50);
	return pages;
}

class Salvage : public testing::Test {
protected:
	TempDir dir;
	std::string name = dir / "db";
	std::string path = name + ".db";

	// Salvages the database, checking that no file changed, that no key
	// came twice and that each record is one that was stored.
	Salvaged salvage_unchanged(const Records &stored)
	{
		std::map<std::string, std::string> before = files_of(dir);
		Salvaged s = salvage(name);
		EXPECT_EQ(files_of(dir), before) << "salvage changed a file";
		Records seen;
		for (const auto &[key, data] : s.records) {
			EXPECT_TRUE(seen.emplace(key, data).second) << "handed on twice: " << key.substr(0, 20);
			auto it = stored.find(key);
			EXPECT_TRUE(it != stored.end() && it->second == data) << "not stored: " << key.substr(0, 20);
		}
		EXPECT_EQ(s.report.records, s.records.size());
		return s;
	}
};

TEST_F(Salvage, AnIntactDatabaseIsSalvagedAsAWalkReadsIt)
{
	Records records = some_records(3000);
	store_all(name, records);
	// Deletes leave free pages, which hold what was deleted.
	DbmHandle db = open_dbm(name);
	for (int i = 0; i < 3000; i += 2)
		ASSERT_EQ(dbm_delete(db.get(), as_datum(small_key(i))), 0);
	ASSERT_EQ(dbm_delete(db.get(), as_datum("large11")), 0);
	db.reset();
	Salvaged s = salvage_unchanged(records);
	EXPECT_EQ(s.status, 0) << std::strerror(s.err);
	EXPECT_EQ(s.records, walked(name));
	EXPECT_EQ(s.report.records_unreadable, 0u);
	EXPECT_EQ(s.report.pages_unreadable, 0u);
}

// The log's committed transactions supersede the file's pages.
TEST_F(Salvage, TheLogsCommittedTransactionsAreRead)
{
	Records first = some_records(2000), second;
	for (int i = 0; i < 2000; i += 3)
		second[small_key(i)] = "changed in the log";
	store_and_die(name, {first, second});
	ASSERT_GT(std::filesystem::file_size(path + "-wal"), 0u);
	Records stored = first;
	for (const auto &[key, data] : second)
		stored[key] = data;
	Salvaged s = salvage_unchanged(stored);
	EXPECT_EQ(s.status, 0) << std::strerror(s.err);
	EXPECT_EQ(s.records, RecordList(stored.begin(), stored.end()));
	EXPECT_EQ(s.report.pages_unreadable, 0u);
	// Through a symbolic link, the log is the one beside the file it
	// leads to, as SQLite names it.
	std::filesystem::create_symlink(path, dir / "link.db");
	Salvaged linked = salvage(dir / "link");
	EXPECT_EQ(linked.status, 0) << std::strerror(linked.err);
	EXPECT_EQ(linked.records, s.records);
}

// A database renamed over one whose killed writer left its commits in
// the log: the log beside the name is the old database's, and none of its
// pages are the new one's.
TEST_F(Salvage, TheLogOfADatabaseRenamedOverIsNotRead)
{
	Records old = some_records(500), changed;
	for (int i = 0; i < 500; i += 2)
		changed[small_key(i)] = "the old database's log";
	store_and_die(name, {old, changed});
	ASSERT_GT(std::filesystem::file_size(path + "-wal"), 0u);
	Records replacement = {{"new1", "n"}, {"new2", "n"}};
	store_all(dir / "built", replacement);
	ASSERT_EQ(std::rename((dir / "built.db").c_str(), path.c_str()), 0);
	Salvaged s = salvage_unchanged(replacement);
	EXPECT_EQ(s.status, 0) << std::strerror(s.err);
	EXPECT_EQ(s.records, RecordList(replacement.begin(), replacement.end()));
	EXPECT_EQ(s.report.pages_unreadable, 0u);
}

// A frame whose checksum fails ends the log: the transactions committed
// after it are lost, and counted, and what they changed reads as before.
TEST_F(Salvage, ADamagedLogFrameLosesTheTransactionsAfterIt)
{
	Records first = some_records(500), second, third;
	for (int i = 0; i < 500; i++)
		second[small_key(i)] = "second";
	third["only in the third"] = "3";
	store_and_die(name, {first, second, third});
	std::string log = read_file(path + "-wal");
	size_t page = page_size_of(read_file(path));
	size_t frame = 24 + page, frames = (log.size() - 32) / frame;
	// The frame after the first transaction's last, the first's commit.
	size_t first_commit = 0;
	for (size_t i = 0; i < frames; i++)
		if (std::memcmp(log.data() + 32 + i * frame + 4, "\0\0\0\0", 4) != 0) {
			first_commit = i;
			break;
		}
	log[32 + (first_commit + 1) * frame + 24 + 100] ^= 0x01;
	write_file(path + "-wal", log);
	Salvaged s = salvage_unchanged(first);
	EXPECT_EQ(s.status, 0) << std::strerror(s.err);
	EXPECT_EQ(s.records, RecordList(first.begin(), first.end()));
	EXPECT_EQ(s.report.pages_unreadable, frames - first_commit - 1);
}

// Each way of damage loses what the damaged pages held and no more: every
// small record whose own page is whole comes back, whatever page above
// it was damaged.  NDBM_ROUNDS sets how many seeds choose the pages.
TEST_F(Salvage, DamagedDatabasesGiveBackWhatTheirWholePagesHold)
{
	const Records records = some_records(8000);
	store_all(name, records);
	const std::string pristine = read_file(path);
	const std::map<std::string, size_t> page_of = pages_of_small_keys(pristine);
	ASSERT_GT(page_of.size(), 7500u);
	ASSERT_GT(page_count_of(pristine), 500u);
	struct Case {
		const char *what;
		std::vector<size_t> (*damage)(std::string &file, std::mt19937 &random);
		bool loses_records;
	};
	const std::vector<Case> cases = {
		{"fifty pages filled with one byte",
			[](std::string &file, std::mt19937 &random) {
				std::vector<size_t> pages = fifty_pages(file, random);
				for (size_t p : pages)
					overwrite_page(file, p, '\x5a');
				return pages;
			},
			true},
		{"fifty pages of random bytes",
			[](std::string &file, std::mt19937 &random) {
				std::vector<size_t> pages = fifty_pages(file, random);
				size_t size = page_size_of(file);
				for (size_t p : pages)
					for (size_t i = 0; i < size; i++)
						file[(p - 1) * size + i] = static_cast<char>(random());
				return pages;
			},
			true},
		{"the file cut short",
			[](std::string &file, std::mt19937 &) {
				size_t size = page_size_of(file), kept = page_count_of(file) * 3 / 5;
				std::vector<size_t> lost;
				for (size_t p = kept + 1; p <= page_count_of(file); p++)
					lost.push_back(p);
				file.resize(kept * size + size / 3);
				return lost;
			},
			true},
		{"the first page overwritten",
			[](std::string &file, std::mt19937 &) {
				overwrite_page(file, 1, '\0');
				return std::vector<size_t>{1};
			},
			false},
		{"every interior page of the records tree overwritten",
			[](std::string &file, std::mt19937 &) {
				std::vector<size_t> interior = pages_of_type(file, index_interior_page);
				for (size_t p : interior)
					overwrite_page(file, p, '\xff');
				return interior;
			},
			true},
	};
	for (long seed = 1; seed <= count_from_env("NDBM_ROUNDS", 2); seed++) {
		for (const Case &c : cases) {
			SCOPED_TRACE(std::string(c.what) + ", seed " + std::to_string(seed));
			std::mt19937 random(static_cast<unsigned>(seed));
			std::string damaged = pristine;
			std::vector<size_t> lost = c.damage(damaged, random);
			write_file(path, damaged);
			Salvaged s = salvage_unchanged(records);
			ASSERT_EQ(s.status, 0) << std::strerror(s.err);
			std::map<std::string, std::string> got(s.records.begin(), s.records.end());
			size_t missing = 0;
			for (const auto &[key, page] : page_of)
				if (std::find(lost.begin(), lost.end(), page) == lost.end() && got.count(key) == 0)
					missing++;
			EXPECT_EQ(missing, 0u) << "records on whole pages not salvaged";
			EXPECT_GT(s.report.pages_unreadable, 0u);
			EXPECT_LE(s.report.pages_unreadable, std::max<size_t>(lost.size(), 1));
			if (c.loses_records)
				EXPECT_LT(s.records.size(), records.size());
			else
				EXPECT_EQ(s.records.size(), records.size());
		}
	}
}

TEST_F(Salvage, ABrokenLargeDataRowLosesItsRecordAlone)
{
	Records records = some_records(300);
	store_all(name, records);
	sqlite_exec(path,
		"DELETE FROM large_data WHERE id = (SELECT data FROM records WHERE key = CAST('large3' AS BLOB))");
	// An overflow page of another large record, overwritten: the last
	// page whose bytes after its link to the next are data.
	std::string bytes = read_file(path);
	size_t size = page_size_of(bytes), overflow = 0;
	for (size_t p = 2; p <= page_count_of(bytes); p++)
		if (bytes.compare((p - 1) * size + 4, 100, std::string(100, 'L')) == 0)
			overflow = p;
	ASSERT_NE(overflow, 0u);
	overwrite_page(bytes, overflow, '\x01');
	write_file(path, bytes);
	Salvaged s = salvage_unchanged(records);
	EXPECT_EQ(s.status, 0) << std::strerror(s.err);
	EXPECT_EQ(s.records.size(), records.size() - 2);
	EXPECT_EQ(s.report.records_unreadable, 2u);
	std::map<std::string, std::string> got(s.records.begin(), s.records.end());
	EXPECT_EQ(got.count("large3"), 0u);
	EXPECT_EQ(got.at(small_key(299)), records.at(small_key(299)));
}

// When the tree is cut, every page that is not free is read for what it
// holds; a free page still holds rows that were deleted, and is not.
TEST_F(Salvage, FreePagesAreNeverRead)
{
	Records records;
	for (int i = 0; i < 4000; i++)
		records[small_key(i)] = std::string(100, 'x');
	store_all(name, records);
	// Deleted without secure_delete, which SQLite may be built with, so
	// that the pages freed keep the rows they held.
	sqlite_exec(path,
		"PRAGMA secure_delete=OFF; DELETE FROM records WHERE key >= CAST('" + small_key(1000) +
			"' AS BLOB) AND key < CAST('" + small_key(3000) + "' AS BLOB)");
	for (int i = 1000; i < 3000; i++)
		records.erase(small_key(i));
	std::string bytes = read_file(path);
	ASSERT_FALSE(pages_holding(bytes, small_key(2000)).empty()) << "the free pages were cleared";
	ASSERT_EQ(walked(name).size(), records.size());
	// Every interior page of the records tree, its root among them, and
	// the records those pages held (and keys their free space still
	// holds).
	std::vector<size_t> interior = pages_of_type(bytes, index_interior_page);
	ASSERT_GT(interior.size(), 1u);
	Records expected = records;
	size_t size = page_size_of(bytes);
	for (size_t p : interior)
		for_each_small_key(std::string_view(bytes).substr((p - 1) * size, size),
			[&](const std::string &key, size_t) { expected.erase(key); });
	for (size_t p : interior)
		overwrite_page(bytes, p, '\0');
	write_file(path, bytes);
	Salvaged s = salvage_unchanged(records);
	EXPECT_EQ(s.status, 0) << std::strerror(s.err);
	std::vector<std::string> missing;
	for (const auto &[key, data] : expected)
		if (std::find(s.records.begin(), s.records.end(), std::make_pair(key, data)) == s.records.end())
			missing.push_back(key);
	EXPECT_EQ(missing, std::vector<std::string>{});
	EXPECT_EQ(s.report.pages_unreadable, 1u);  // the root: the walk reached no other
}

// A database of this library holding 20 records, to which sql then adds
// what another program keeps in the file.
void ours_with(const std::string &path, const std::string &sql)
{
	Records records;
	for (int i = 0; i < 20; i++)
		records[small_key(i)] = "data" + std::to_string(i);
	store_all(path.substr(0, path.size() - 3), records);
	sqlite_exec(path, sql);
}

TEST_F(Salvage, WhatIsNoDatabaseOfThisLibraryIsRefused)
{
	struct Case {
		const char *what;
		void (*make)(const std::string &path);
		int err;  // 0: salvaged, with no record
	};
	const std::vector<Case> cases = {
		{"no file", [](const std::string &) {}, ENOENT},
		{"a text file", [](const std::string &p) { write_file(p, std::string(10000, 't')); }, EINVAL},
		{"a directory", [](const std::string &p) { std::filesystem::create_directory(p); }, EISDIR},
		{"another program's SQLite database",
			[](const std::string &p) { sqlite_exec(p, "CREATE TABLE t(a); INSERT INTO t VALUES(1)"); },
			EINVAL},
		{"an empty file", [](const std::string &p) { write_file(p, ""); }, 0},
		// This library's tables with another program's beside them, as
		// dbm_open refuses them: none of their rows is a record.
		{"this library's database with another program's index on its data",
			[](const std::string &p) { ours_with(p, "CREATE INDEX i ON records(data)"); }, EINVAL},
		{"this library's database with another program's index on its keys",
			[](const std::string &p) { ours_with(p, "CREATE UNIQUE INDEX i ON records(key, data)"); },
			EINVAL},
		{"this library's database with another program's table",
			[](const std::string &p) {
				ours_with(p,
					"CREATE TABLE t(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID;"
					"INSERT INTO t SELECT key, data FROM records");
			},
			EINVAL},
		{"this library's database with another program's trigger",
			[](const std::string &p) {
				ours_with(p, "CREATE TRIGGER t AFTER DELETE ON records BEGIN SELECT 1; END");
			},
			EINVAL},
	};
	for (const Case &c : cases) {
		TempDir here;
		std::string base = here / "db";
		c.make(base + ".db");
		Salvaged s = salvage(base);
		EXPECT_EQ(s.status, c.err == 0 ? 0 : -1) << c.what;
		EXPECT_EQ(s.err, c.err) << c.what;
		EXPECT_TRUE(s.records.empty()) << c.what << ": " << s.records.size() << " handed on";
	}
}

TEST_F(Salvage, TheRecordCallbackStopsIt)
{
	store_all(name, {{"a", "1"}, {"b", "2"}});
	db_salvage_report report{};
	int calls = 0;
	auto stop = [](void *context, const DBT *, const DBT *) {
		++*static_cast<int *>(context);
		return 1;
	};
	EXPECT_EQ(db_salvage(name.c_str(), stop, &calls, &report), -1);
	EXPECT_EQ(errno, ECANCELED);
	EXPECT_EQ(calls, 1);
	EXPECT_EQ(report.records, 1u);
}

DB *no_open(const char *, int, mode_t)
{
	errno = ENOENT;
	return nullptr;
}

int no_close(DB *)
{
	return 0;
}

TEST_F(Salvage, AnEngineWithoutSalvageSaysSo)
{
	static db_engine plain{};
	plain.size = sizeof plain;
	plain.scheme = "nosalvage";
	plain.open = no_open;
	plain.close = no_close;
	ASSERT_EQ(db_register_engine(&plain), 0);
	db_salvage_report report{};
	EXPECT_EQ(db_salvage("nosalvage://x", take, nullptr, &report), -1);
	EXPECT_EQ(errno, ENOTSUP);
	EXPECT_EQ(db_salvage("nosuchscheme://x", take, nullptr, &report), -1);
	EXPECT_EQ(errno, EPROTONOSUPPORT);
	EXPECT_EQ(db_salvage(nullptr, take, nullptr, &report), -1);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(db_salvage(name.c_str(), nullptr, nullptr, &report), -1);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(db_salvage(name.c_str(), take, nullptr, nullptr), -1);
	EXPECT_EQ(errno, EINVAL);
}

}  // namespace
