// SPDX-License-Identifier: MIT
// Staged databases of the file engine: a new database that takes its
// name with all of its records or not at all, and leaves nothing behind.
#include "../test_support.h"

#include <ndbm/db.h>
#include <ndbm.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

class Staged : public testing::Test {
protected:
	TempDir dir;
	std::string name = dir / "db";
	std::string file = name + ".db";

	// Whether every file in the directory is one of a staged database's.
	bool only_staging_files() const
	{
		for (const std::string &entry : dir.entries())
			if (!entry.starts_with(".ndbm-staged-"))
				return false;
		return true;
	}
};

void store(DB *db, const std::string &key, const std::string &data)
{
	ASSERT_EQ(dbm_store(db, as_datum(key), as_datum(data), DBM_REPLACE), 0) << key;
}

std::map<std::string, std::string> records_of(const std::string &name)
{
	std::map<std::string, std::string> records;
	DbmHandle db = open_dbm(name, O_RDONLY);
	if (!db)
		return records;
	for (const std::string &key : walk(db.get()))
		records[key] = as_string(dbm_fetch(db.get(), as_datum(key)));
	return records;
}

TEST_F(Staged, PublishGivesTheNameEveryRecordAtOnce)
{
	DB *db = db_open_staged(name.c_str(), 0644);
	ASSERT_NE(db, nullptr) << std::strerror(errno);
	store(db, "alone", "1");
	ASSERT_EQ(db_begin(db), 0);
	for (int i = 0; i < 2000; ++i)
		store(db, "group" + std::to_string(i), std::string(100, 'x'));
	// Open and unpublished: no name reaches it.
	EXPECT_EQ(dbm_open(name.c_str(), O_RDONLY, 0), nullptr);
	EXPECT_EQ(errno, ENOENT);
	EXPECT_TRUE(only_staging_files()) << testing::PrintToString(dir.entries());
	EXPECT_EQ(as_string(dbm_fetch(db, as_datum("alone"))), "1");

	ASSERT_EQ(db_publish(db, 0), 0) << std::strerror(errno);
	// The file alone holds the records: beside it a log, empty, an index
	// and the mark that says they are the file's, made with it.
	EXPECT_EQ(dir.entries(), (std::vector<std::string>{"db.db", "db.db-ndbm", "db.db-shm", "db.db-wal"}));
	EXPECT_EQ(std::filesystem::file_size(file + "-wal"), 0u);
	std::map<std::string, std::string> records = records_of(name);
	EXPECT_EQ(records.size(), 2001u);
	EXPECT_EQ(records["alone"], "1");
	EXPECT_EQ(records["group1999"], std::string(100, 'x'));
}

// However a staged handle ends without a publish, nothing of it stays.
TEST_F(Staged, EveryOtherEndDiscardsIt)
{
	struct Case {
		const char *what;
		int (*end)(DB *);
		int status, err;
	};
	const std::vector<Case> cases = {
		{"db_close", db_close, 0, 0},
		{"dbm_close",
			[](DB *db) {
				dbm_close(db);
				return 0;
			},
			0, 0},
		{"db_close inside a group", [](DB *db) { return db_begin(db) == 0 ? db_close(db) : -2; }, 0, 0},
		{"db_publish of a failed group",
			[](DB *db) {
				DBT key{const_cast<char *>("k"), 1}, data{const_cast<char *>("d"), SIZE_MAX};
				if (db_begin(db) != 0 || db->put(db, &key, &data, 0) != -1)
					return -2;
				return db_publish(db, 0);
			},
			-1, E2BIG},
	};
	for (const Case &c : cases) {
		DB *db = db_open_staged(name.c_str(), 0644);
		ASSERT_NE(db, nullptr) << c.what;
		store(db, "k", "v");
		errno = 0;
		EXPECT_EQ(c.end(db), c.status) << c.what;
		if (c.status != 0) {
			EXPECT_EQ(errno, c.err) << c.what;
		}
		EXPECT_EQ(dir.entries(), std::vector<std::string>{}) << c.what;
	}
}

// A name that holds a file other than a database of this library is
// refused at once and left as it is: no publish would replace it.
TEST_F(Staged, ANameThatHoldsAnythingButADatabaseIsRefusedAtOpenAndLeftAsItIs)
{
	struct Case {
		const char *what;
		void (*make)(const std::string &file);
	};
	const std::vector<Case> cases = {
		{"a text file", [](const std::string &file) { write_file(file, "text\n"); }},
		{"an empty file", [](const std::string &file) { write_file(file, ""); }},
		{"a directory", [](const std::string &file) { std::filesystem::create_directory(file); }},
	};
	for (const Case &c : cases) {
		TempDir here;
		std::string n = here / "db", f = n + ".db";
		c.make(f);
		std::vector<std::string> before = here.entries();
		errno = 0;
		EXPECT_EQ(db_open_staged(n.c_str(), 0644), nullptr) << c.what;
		EXPECT_EQ(errno, EEXIST) << c.what;
		EXPECT_EQ(here.entries(), before) << c.what;
	}
}

// A name that holds a database, or a symbolic link to one, is staged for,
// since a publish with DB_PUBLISH_REPLACE would replace it; one without
// refuses it and leaves it as it is.
TEST_F(Staged, ANameThatHoldsADatabaseIsLeftAsItIsByAPublishThatDoesNotReplace)
{
	struct Case {
		const char *what;
		void (*make)(const std::string &name, const std::string &file);
		const char *database;  // the name it is kept under
	};
	const std::vector<Case> cases = {
		{"a database",
			[](const std::string &name, const std::string &) {
				DbmHandle db = open_dbm(name);
				dbm_store(db.get(), as_datum("theirs"), as_datum("1"), DBM_INSERT);
			},
			"db"},
		{"a symbolic link to a database",
			[](const std::string &name, const std::string &file) {
				DbmHandle db = open_dbm(name + "-target");
				dbm_store(db.get(), as_datum("theirs"), as_datum("1"), DBM_INSERT);
				symlink("db-target.db", file.c_str());
			},
			"db-target"},
	};
	for (const Case &c : cases) {
		TempDir here;
		std::string n = here / "db", f = n + ".db";
		c.make(n, f);
		std::vector<std::string> before = here.entries();
		DB *db = db_open_staged(n.c_str(), 0644);
		ASSERT_NE(db, nullptr) << c.what << ": " << std::strerror(errno);
		store(db, "staged", "2");
		errno = 0;
		EXPECT_EQ(db_publish(db, 0), -1) << c.what;
		EXPECT_EQ(errno, EEXIST) << c.what;
		EXPECT_EQ(here.entries(), before) << c.what;
		EXPECT_EQ(records_of(here / c.database), (std::map<std::string, std::string>{{"theirs", "1"}}))
			<< c.what;
	}
}

// The publish replaces nothing: the database another process created
// meanwhile keeps what it was given, and the staged one goes.
TEST_F(Staged, ANameTakenMeanwhileIsRefusedAtPublish)
{
	DB *db = db_open_staged(name.c_str(), 0644);
	ASSERT_NE(db, nullptr);
	store(db, "staged", "1");
	EXPECT_EQ(in_child([&] {
		DBM *other = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
		if (other == nullptr || dbm_store(other, as_datum("theirs"), as_datum("2"), DBM_INSERT) != 0)
			return 1;
		return db_close(other) == 0 ? 0 : 1;
	}),
		0);
	errno = 0;
	EXPECT_EQ(db_publish(db, 0), -1);
	EXPECT_EQ(errno, EEXIST);
	EXPECT_EQ(records_of(name), (std::map<std::string, std::string>{{"theirs", "2"}}));
	for (const std::string &entry : dir.entries())
		EXPECT_TRUE(entry.starts_with("db.db")) << entry;
}

// As an open with O_CREAT, through a symbolic link to no file: the file
// it names is made, and the link is left.
TEST_F(Staged, ADanglingLinkGetsItsFile)
{
	ASSERT_EQ(symlink("target.db", file.c_str()), 0);
	DB *db = db_open_staged(name.c_str(), 0644);
	ASSERT_NE(db, nullptr) << std::strerror(errno);
	store(db, "k", "v");
	ASSERT_EQ(db_publish(db, 0), 0) << std::strerror(errno);
	struct stat st;
	ASSERT_EQ(lstat(file.c_str(), &st), 0);
	EXPECT_TRUE(S_ISLNK(st.st_mode));
	EXPECT_EQ(dir.entries(),
		(std::vector<std::string>{"db.db", "target.db", "target.db-ndbm", "target.db-shm", "target.db-wal"}));
	EXPECT_EQ(records_of(name), (std::map<std::string, std::string>{{"k", "v"}}));
}

TEST_F(Staged, ThePublishedFileHasTheModeAsked)
{
	struct Case {
		mode_t mode, mask, expected;
	};
	const std::vector<Case> cases = {
		{0644, 022, 0644},
		{0600, 022, 0600},
		{0666, 022, 0644},
		{0666, 077, 0600},
		{0640, 0, 0640},
	};
	for (const Case &c : cases) {
		TempDir here;
		std::string n = here / "db";
		mode_t saved = umask(c.mask);
		DB *db = db_open_staged(n.c_str(), c.mode);
		umask(saved);
		ASSERT_NE(db, nullptr);
		store(db, "k", "v");
		ASSERT_EQ(db_publish(db, 0), 0);
		struct stat st;
		ASSERT_EQ(stat((n + ".db").c_str(), &st), 0);
		EXPECT_EQ(st.st_mode & 07777, c.expected) << std::oct << c.mode << " umask " << c.mask;
	}
}

TEST_F(Staged, PublishRefusesAHandleThatIsNotStagedAndLeavesItOpen)
{
	DbmHandle db = open_dbm(name);
	ASSERT_NE(db, nullptr);
	errno = 0;
	EXPECT_EQ(db_publish(db.get(), 0), -1);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_NE(dbm_error(db.get()), 0);
	dbm_clearerr(db.get());
	EXPECT_EQ(dbm_store(db.get(), as_datum("still"), as_datum("open"), DBM_INSERT), 0);
}

TEST_F(Staged, PublishRefusesAFlagItDoesNotTakeAndLeavesTheHandleStaged)
{
	DB *db = db_open_staged(name.c_str(), 0644);
	ASSERT_NE(db, nullptr) << std::strerror(errno);
	ASSERT_EQ(dbm_store(db, as_datum("k"), as_datum("v"), DBM_INSERT), 0);
	errno = 0;
	EXPECT_EQ(db_publish(db, DB_PUBLISH_REPLACE << 1), -1);
	EXPECT_EQ(errno, EINVAL);
	dbm_clearerr(db);
	ASSERT_EQ(db_publish(db, 0), 0) << std::strerror(errno);
	DbmHandle published = open_dbm(name);
	ASSERT_NE(published, nullptr);
	EXPECT_EQ(as_string(dbm_fetch(published.get(), as_datum("k"))), "v");
}

// With DB_PUBLISH_REPLACE the staged database takes the name of the
// database there, and where there is none, the name; a file that became
// something else meanwhile is never replaced.
TEST_F(Staged, APublishThatReplacesTakesTheNameOfADatabaseOnly)
{
	struct Case {
		const char *what;
		void (*make)(const std::string &name, const std::string &file);
		int err;  // 0: the staged database takes the name
	};
	const std::vector<Case> cases = {
		{"a database",
			[](const std::string &name, const std::string &) {
				DbmHandle db = open_dbm(name);
				dbm_store(db.get(), as_datum("theirs"), as_datum("1"), DBM_INSERT);
			},
			0},
		{"nothing", [](const std::string &, const std::string &) {}, 0},
		{"a text file", [](const std::string &, const std::string &file) { write_file(file, "text\n"); },
			EINVAL},
		{"a directory",
			[](const std::string &, const std::string &file) { std::filesystem::create_directory(file); },
			EINVAL},
	};
	for (const Case &c : cases) {
		TempDir here;
		std::string n = here / "db", f = n + ".db";
		DB *db = db_open_staged(n.c_str(), 0644);
		ASSERT_NE(db, nullptr) << c.what << ": " << std::strerror(errno);
		store(db, "staged", "2");
		c.make(n, f);
		std::vector<std::string> before;
		for (const std::string &entry : here.entries())
			if (!entry.starts_with(".ndbm-staged-"))
				before.push_back(entry);
		errno = 0;
		EXPECT_EQ(db_publish(db, DB_PUBLISH_REPLACE), c.err == 0 ? 0 : -1) << c.what;
		if (c.err != 0) {
			EXPECT_EQ(errno, c.err) << c.what;
			EXPECT_EQ(here.entries(), before) << c.what;
			continue;
		}
		EXPECT_EQ(records_of(n), (std::map<std::string, std::string>{{"staged", "2"}})) << c.what;
		EXPECT_EQ(here.entries(), (std::vector<std::string>{"db.db", "db.db-ndbm", "db.db-shm", "db.db-wal"}))
			<< c.what;
	}
}

TEST_F(Staged, OpenFailsAsDbmOpenWould)
{
	errno = 0;
	EXPECT_EQ(db_open_staged((dir / "missing/db").c_str(), 0644), nullptr);
	EXPECT_EQ(errno, ENOENT);
	errno = 0;
	EXPECT_EQ(db_open_staged("nosuch://x", 0644), nullptr);
	EXPECT_EQ(errno, EPROTONOSUPPORT);
	ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
	EXPECT_EQ(in_unprivileged_child(
			  [&] { return db_open_staged(name.c_str(), 0644) == nullptr && errno == EACCES ? 0 : 1; }),
		0);
	EXPECT_EQ(dir.entries(), std::vector<std::string>{});
}

// A process that dies with a staged database open leaves its files,
// which no name reaches and which keep no one from creating the
// database; a child of fork() that closes the handle removes nothing.
TEST_F(Staged, ACrashLeavesOnlyFilesNoNameReaches)
{
	EXPECT_EQ(in_child([&] {
		DB *db = db_open_staged(name.c_str(), 0644);
		if (db == nullptr || dbm_store(db, as_datum("k"), as_datum("v"), DBM_INSERT) != 0)
			return 1;
		_exit(0);
	}),
		0);
	EXPECT_FALSE(dir.entries().empty());
	EXPECT_TRUE(only_staging_files()) << testing::PrintToString(dir.entries());

	DB *db = db_open_staged(name.c_str(), 0644);
	ASSERT_NE(db, nullptr);
	store(db, "mine", "1");
	EXPECT_EQ(in_child([&] { return db_close(db); }), 0);
	ASSERT_EQ(db_publish(db, 0), 0) << std::strerror(errno);
	EXPECT_EQ(records_of(name), (std::map<std::string, std::string>{{"mine", "1"}}));
}

}  // namespace
