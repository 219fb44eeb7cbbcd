// SPDX-License-Identifier: MIT
// How dbm_open reads a name and how the handle calls reach an engine: a
// scripted engine registered for the scheme "test" records what it is
// given, and its handles fail when told to.
#include "support/in_directory.h"
#include "support/temp_dir.h"

#include <ndbm.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

struct TestHandle : db_state {
	DB db{};
	int status = 0;  // what get and commit return
};

struct Opened {
	std::string name;
	int open_flags = 0;
	mode_t file_mode = 0;
	int closes = 0;
} opened;

// The void pointer in internal was stored as a db_state pointer, so it must be cast back to that
// type before the step down to TestHandle. Valid only for a DB that test_open made and that is not
// yet closed.
TestHandle &handle_of(const DB *db)
{
	return *static_cast<TestHandle *>(static_cast<db_state *>(db->internal));
}

int test_get(const DB *db, const DBT *, DBT *, unsigned int)
{
	TestHandle &h = handle_of(db);
	// Only a negative status counts as a failure; it sets the flag that dbm_error is expected to
	// report. A status of 1 would pass through as plain "not found".
	if (h.status < 0) {
		h.failed = 1;
		errno = EIO;
	}
	return h.status;
}

int test_close(DB *db)
{
	opened.closes++;
	// The DB is a member of the handle, so db dangles once this line has run.
	delete &handle_of(db);
	return 0;
}

int test_commit(DB *db)
{
	return handle_of(db).status;
}

DB *test_open(const char *name, int open_flags, mode_t file_mode)
{
	opened.name = name;
	opened.open_flags = open_flags;
	opened.file_mode = file_mode;
	TestHandle *h = new TestHandle;
	h->failed = 0;
	h->db.get = test_get;
	h->db.close = test_close;
	h->db.internal = static_cast<db_state *>(h);
	return &h->db;
}

// An engine with the calls given and no others.
db_engine engine(
	const char *scheme, DB *(*open)(const char *, int, mode_t), int (*close)(DB *), int (*commit)(DB *) = nullptr)
{
	db_engine e{};
	e.size = sizeof e;
	e.scheme = scheme;
	e.open = open;
	e.close = close;
	e.commit = commit;
	return e;
}

const db_engine test_engine = engine("test", test_open, test_close, test_commit);

class NdbmHandle : public testing::Test {
protected:
	// Runs once for the suite, not per test: a second registration of the same scheme would fail
	// with EEXIST.
	static void SetUpTestSuite() { ASSERT_EQ(db_register_engine(&test_engine), 0); }
};

TEST_F(NdbmHandle, ASchemeNameGoesWholeToItsEngine)
{
	// The capitals show that the scheme is matched without regard to case, yet the engine gets the
	// name as the caller spelled it.
	DBM *db = dbm_open("TEST://host:1/some/prefix", O_RDWR | O_CREAT, 0640);
	ASSERT_NE(db, nullptr);
	EXPECT_EQ(opened.name, "TEST://host:1/some/prefix");
	EXPECT_EQ(opened.open_flags, O_RDWR | O_CREAT);
	EXPECT_EQ(opened.file_mode, 0640u);
	// The count in opened carries over from earlier tests, so only its increase is checked.
	int closes = opened.closes;
	dbm_close(db);
	EXPECT_EQ(opened.closes, closes + 1);
}

TEST_F(NdbmHandle, DbmErrorReportsTheEnginesFailures)
{
	DBM *db = dbm_open("test://x", O_RDONLY, 0);
	ASSERT_NE(db, nullptr);
	EXPECT_EQ(dbm_error(db), 0);
	handle_of(db).status = -1;
	char k[] = "k";
	EXPECT_EQ(dbm_fetch(db, datum{k, 1}).dptr, nullptr);
	EXPECT_EQ(dbm_error(db), 1);
	EXPECT_EQ(dbm_clearerr(db), 0);
	EXPECT_EQ(dbm_error(db), 0);
	dbm_close(db);
}

TEST_F(NdbmHandle, GroupCallsReachTheEngineOrFailWithENOTSUP)
{
	DBM *db = dbm_open("test://x", O_RDWR, 0);
	ASSERT_NE(db, nullptr);
	errno = 0;
	// The engine has no begin, so the call fails and also marks the handle as failed. Commit
	// exists and returns the handle's status.
	EXPECT_EQ(db_begin(db), -1);
	EXPECT_EQ(errno, ENOTSUP);
	EXPECT_EQ(dbm_error(db), 1);
	handle_of(db).status = 0;
	EXPECT_EQ(db_commit(db), 0);
	EXPECT_EQ(db_close(db), 0);
}

// A table of an older layout ends before the calls it lacks: whatever
// lies past its size is never called, and those calls fail with ENOTSUP.
TEST_F(NdbmHandle, AnOlderShorterTableServesWithoutTheCallsItLacks)
{
	static int (*const older_close)(DB *) = +[](DB *db) { return test_close(db); };
	auto older_open = +[](const char *name, int open_flags, mode_t file_mode) {
		DB *db = test_open(name, open_flags, file_mode);
		db->close = older_close;
		return db;
	};
	db_engine older = engine("older", older_open, older_close, test_commit);
	older.size = offsetof(db_engine, begin);
	ASSERT_EQ(db_register_engine(&older), 0) << std::strerror(errno);
	older.scheme = "changed";  // the library keeps its own copy
	DBM *db = dbm_open("older://x", O_RDWR, 0);
	ASSERT_NE(db, nullptr);
	errno = 0;
	EXPECT_EQ(db_commit(db), -1);
	EXPECT_EQ(errno, ENOTSUP);
	EXPECT_EQ(db_close(db), 0);
}

TEST_F(NdbmHandle, NamesThatAreNoSchemeArePathsOfFiles)
{
	TempDir dir;
	InDirectory in(dir.path());
	for (const char *name : {"a:b", "x:/y", "1x://y", "dir:", "with space://x"}) {
		SCOPED_TRACE(name);
		errno = 0;
		DBM *db = dbm_open(name, O_RDWR | O_CREAT, 0600);
		if (std::string(name).find('/') != std::string::npos) {
			EXPECT_EQ(db, nullptr);  // its directory does not exist
			EXPECT_EQ(errno, ENOENT);
			continue;
		}
		ASSERT_NE(db, nullptr);
		dbm_close(db);
		EXPECT_EQ(access((std::string(name) + ".db").c_str(), F_OK), 0);
	}
}

TEST_F(NdbmHandle, AnUnknownSchemeIsRefused)
{
	errno = 0;
	EXPECT_EQ(dbm_open("nosuch://x", O_RDWR | O_CREAT, 0600), nullptr);
	EXPECT_EQ(errno, EPROTONOSUPPORT);
}

// db_resolve says what dbm_open would make of a name, for every kind of
// name, and opens nothing.
TEST_F(NdbmHandle, ResolveNamesTheEngineAndFileOfAName)
{
	TempDir dir;
	InDirectory in(dir.path());
	// A name with a scheme has no file, so its path is empty, and the engine is reported as
	// registered: "TeSt" gives "test".
	struct {
		const char *name;
		int err;
		const char *engine, *path;
	} const cases[] = {
		{"colours", 0, "sqlite", "colours.db"},
		{"a:b", 0, "sqlite", "a:b.db"},
		{"TeSt://host/p", 0, "test", ""},
		{"nosuch://x", EPROTONOSUPPORT, nullptr, nullptr},
		{"", ENOENT, nullptr, nullptr},
		{"dir/", ENOENT, nullptr, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		const char *engine = nullptr;
		char path[64];
		errno = 0;
		int status = db_resolve(c.name, &engine, path, sizeof path);
		EXPECT_EQ(status, c.err == 0 ? 0 : -1);
		EXPECT_EQ(errno, c.err);
		if (c.err == 0) {
			EXPECT_STREQ(engine, c.engine);
			EXPECT_STREQ(path, c.path);
		}
	}
	const char *engine = nullptr;
	// "colours.db" needs 11 bytes with its NUL, so 4 are too few and the call must fail rather
	// than cut the path short.
	char small[4];
	errno = 0;
	EXPECT_EQ(db_resolve("colours", &engine, small, sizeof small), -1);
	EXPECT_EQ(errno, ENAMETOOLONG);
	EXPECT_NE(access("colours.db", F_OK), 0);
}

TEST_F(NdbmHandle, RegistrationRefusesBadAndDuplicateEngines)
{
	const db_engine again = engine(
		"Test", test_open, +[](DB *) { return 0; });
	const db_engine bad_scheme = engine("9p", test_open, test_close);
	const db_engine no_open = engine("other", nullptr, test_close);
	db_engine too_short = engine("short", test_open, test_close);
	too_short.size = offsetof(db_engine, close);
	struct {
		const db_engine *engine;
		int err;
	} const cases[] = {
		{&again, EEXIST}, {&bad_scheme, EINVAL}, {&no_open, EINVAL}, {&too_short, EINVAL}, {nullptr, EINVAL}};
	for (const auto &c : cases) {
		errno = 0;
		EXPECT_EQ(db_register_engine(c.engine), -1);
		EXPECT_EQ(errno, c.err);
	}
}

// Every handle call that returns a status fails with EINVAL for no
// handle, or for a handle that no engine opened; dbm_close ignores it.
TEST_F(NdbmHandle, NoHandleOrAForeignOneIsEINVAL)
{
	// It has a close call but no engine state behind it, so a non-null handle alone must not be
	// enough.
	DB foreign{};
	foreign.close = +[](DB *) { return 0; };
	for (DB *db : {static_cast<DB *>(nullptr), &foreign}) {
		for (int (*call)(DB *) : {dbm_error, dbm_clearerr, db_begin, db_commit}) {
			errno = 0;
			EXPECT_EQ(call(db), -1);
			EXPECT_EQ(errno, EINVAL);
		}
	}
	errno = 0;
	EXPECT_EQ(dbm_dirfno(nullptr), -1);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(db_close(nullptr), -1);
	dbm_close(nullptr);
}

}  // namespace
