// The ndbm interface on real database files.
#include "test_support.h"

#include <ndbm/db.h>
#include <ndbm.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/mman.h>
#include <sys/stat.h>
#include <vector>

namespace {

// Runs the dbm calls and the handle's own get, put, del, seq and sync against real files, from
// opening through stores, fetches, deletes and walks to closing and reopening. NdbmFile gives a
// test a fresh path, NdbmWalk adds an open handle with four records, and NdbmOpen runs one test
// body over a table of open flags. The function here collects the keys of a full walk; it starts
// the handle's walk again, so calling it midway loses the position of a walk in progress. Failures
// are told by the return value, by errno and by the handle's error indicator, which stays set
// until dbm_clearerr.
std::vector<std::string> walk(DBM *db)
{
	std::vector<std::string> keys;
	// The end is a null dptr, not a zero dsize, so an empty key is collected like any other. The
	// key is copied before the next call on the handle.
	for (datum k = dbm_firstkey(db); k.dptr != nullptr; k = dbm_nextkey(db))
		keys.push_back(as_string(k));
	return keys;
}

// The order of the members matters: file is initialised from dir, so dir must be declared first.
class NdbmFile : public testing::Test {
protected:
	TempDir dir;
	// The name has no suffix: dbm_open adds ".db", so a test that looks at the file itself uses
	// file + ".db". db_file_open takes its name as it stands.
	std::string file = dir / "db";
};

TEST_F(NdbmFile, RecordsSurviveReopen)
{
	{
		DbmHandle db = open_dbm(file);
		ASSERT_NE(db, nullptr);
		for (int i = 0; i < 100; i++) {
			// Record i holds i bytes, so key0 has empty data. That is why the fetch below is
			// checked for a null dptr and not for a size of zero.
			std::string key = "key" + std::to_string(i), data = std::string(i, 'x');
			ASSERT_EQ(dbm_store(db.get(), as_datum(key), as_datum(data), DBM_INSERT), 0);
		}
	}
	EXPECT_TRUE(std::filesystem::exists(file + ".db"));
	DbmHandle db = open_dbm(file, O_RDONLY);
	ASSERT_NE(db, nullptr);
	for (int i = 0; i < 100; i++) {
		std::string key = "key" + std::to_string(i);
		datum d = dbm_fetch(db.get(), as_datum(key));
		ASSERT_NE(d.dptr, nullptr) << key;
		EXPECT_EQ(as_string(d), std::string(i, 'x'));
	}
	EXPECT_EQ(walk(db.get()).size(), 100u);
}

TEST_F(NdbmFile, StoreModesAndDelete)
{
	DbmHandle db = open_dbm(file);
	ASSERT_NE(db, nullptr);
	DBM *h = db.get();
	std::string k = "k", one = "one", two = "two";
	EXPECT_EQ(dbm_store(h, as_datum(k), as_datum(one), DBM_INSERT), 0);
	// DBM_INSERT on an existing key returns 1 and leaves the old data, as the next fetch shows. It
	// is an answer, not a failure, so the error indicator stays clear.
	EXPECT_EQ(dbm_store(h, as_datum(k), as_datum(two), DBM_INSERT), 1);
	EXPECT_EQ(as_string(dbm_fetch(h, as_datum(k))), "one");
	EXPECT_EQ(dbm_store(h, as_datum(k), as_datum(two), DBM_REPLACE), 0);
	EXPECT_EQ(as_string(dbm_fetch(h, as_datum(k))), "two");
	EXPECT_EQ(dbm_delete(h, as_datum(k)), 0);
	EXPECT_EQ(dbm_fetch(h, as_datum(k)).dptr, nullptr);
	EXPECT_EQ(dbm_delete(h, as_datum(k)), -1);
	EXPECT_EQ(dbm_error(h), 0) << "a missing key and an existing one are not errors";
}

TEST_F(NdbmFile, EmptyKeysAndDataAreRecords)
{
	DbmHandle db = open_dbm(file);
	ASSERT_NE(db, nullptr);
	DBM *h = db.get();
	std::string empty, k = "k";
	ASSERT_EQ(dbm_store(h, as_datum(k), as_datum(empty), DBM_INSERT), 0);
	// A null pointer with size 0 is the empty key, a record of its own.
	ASSERT_EQ(dbm_store(h, datum{nullptr, 0}, as_datum(k), DBM_INSERT), 0);
	datum d = dbm_fetch(h, as_datum(k));
	// Empty data comes back as a non-null pointer with size 0; a null pointer would mean that the
	// key is missing.
	EXPECT_NE(d.dptr, nullptr);
	EXPECT_EQ(d.dsize, 0u);
	datum first = dbm_firstkey(h);
	EXPECT_NE(first.dptr, nullptr) << "the empty key must not end the walk";
	EXPECT_EQ(first.dsize, 0u);
	EXPECT_EQ(as_string(dbm_fetch(h, first)), "k");
	EXPECT_EQ(walk(h), (std::vector<std::string>{"", "k"}));
}

TEST_F(NdbmFile, WalkIsInByteOrder)
{
	// Keys compare as unsigned bytes, with a prefix before its extensions: "\x7f" comes before
	// "\x80", which a signed char comparison would turn round. Strings with NUL bytes are built
	// with explicit lengths, because a plain literal would end at the first NUL.
	const std::vector<std::string> sorted = {
		std::string(), std::string(1, '\0'), std::string("\0\0", 2), std::string("\0a", 2),
		"A", "a", "ab", "abc", "b", "\x7f", "\x80", "\xff", "\xff\xff",
	};
	DbmHandle db = open_dbm(file);
	ASSERT_NE(db, nullptr);
	// Stored in reverse, so that a walk in the order of insertion would fail. Each key is its own
	// data, so the fetches below would show two keys being confused, such as those that differ
	// only after a NUL.
	for (auto it = sorted.rbegin(); it != sorted.rend(); ++it)
		ASSERT_EQ(dbm_store(db.get(), as_datum(*it), as_datum(*it), DBM_INSERT), 0);
	EXPECT_EQ(walk(db.get()), sorted);
	for (const std::string &k : sorted)
		EXPECT_EQ(as_string(dbm_fetch(db.get(), as_datum(k))), k);
}

// The handle is a member of the derived fixture, so it is destroyed, and the database closed,
// before the temporary directory in the base.
class NdbmWalk : public NdbmFile {
protected:
	DbmHandle db;
	DBM *h = nullptr;
	// A failed ASSERT here keeps the test body from running, so the tests use h without checking
	// it.
	void SetUp() override
	{
		db = open_dbm(file);
		ASSERT_NE(db, nullptr);
		h = db.get();
		// The gaps between the letters leave room for tests to store keys before or after the
		// cursor, such as b and d.
		for (const char *k : {"a", "c", "e", "g"})
			ASSERT_EQ(dbm_store(h, as_datum(k), as_datum(std::string(k) + "-data"), DBM_INSERT), 0);
	}
};

TEST_F(NdbmWalk, FetchEachKeyItReturns)
{
	for (datum k = dbm_firstkey(h); k.dptr != nullptr; k = dbm_nextkey(h)) {
		// Copied before the fetch, so that the expected value does not depend on how long the
		// bytes of k last. The fetch is given k itself, as callers do.
		std::string key = as_string(k);
		EXPECT_EQ(as_string(dbm_fetch(h, k)), key + "-data");
	}
}

TEST_F(NdbmWalk, DeleteEachKeyItReturns)
{
	std::vector<std::string> seen;
	for (datum k = dbm_firstkey(h); k.dptr != nullptr; k = dbm_nextkey(h)) {
		seen.push_back(as_string(k));
		// Deletes the record the walk stands on. The next step must go on from the place of the
		// key, since the record is no longer there.
		ASSERT_EQ(dbm_delete(h, k), 0);
	}
	EXPECT_EQ(seen, (std::vector<std::string>{"a", "c", "e", "g"}));
	EXPECT_EQ(dbm_firstkey(h).dptr, nullptr);
}

TEST_F(NdbmWalk, StoreUnderTheKeyItReturned)
{
	for (datum k = dbm_firstkey(h); k.dptr != nullptr; k = dbm_nextkey(h)) {
		std::string data = as_string(k) + "-new";
		ASSERT_EQ(dbm_store(h, k, as_datum(data), DBM_REPLACE), 0);
	}
	EXPECT_EQ(as_string(dbm_fetch(h, as_datum("e"))), "e-new");
	EXPECT_EQ(walk(h).size(), 4u);
}

TEST_F(NdbmWalk, CallsDuringAWalkDoNotRestartIt)
{
	EXPECT_EQ(as_string(dbm_firstkey(h)), "a");
	EXPECT_EQ(as_string(dbm_nextkey(h)), "c");
	dbm_fetch(h, as_datum("a"));
	// The cursor stands on c. The new b sorts before it and is not returned, the new d sorts after
	// it and is, and e is gone before the walk gets there: the rest of the walk is d, g.
	ASSERT_EQ(dbm_store(h, as_datum("b"), as_datum("before the cursor"), DBM_INSERT), 0);
	ASSERT_EQ(dbm_store(h, as_datum("d"), as_datum("after the cursor"), DBM_INSERT), 0);
	ASSERT_EQ(dbm_delete(h, as_datum("e")), 0);
	EXPECT_EQ(as_string(dbm_nextkey(h)), "d");
	EXPECT_EQ(as_string(dbm_nextkey(h)), "g");
	EXPECT_EQ(dbm_nextkey(h).dptr, nullptr);
	EXPECT_EQ(as_string(dbm_firstkey(h)), "a") << "firstkey starts the walk again";
}

TEST_F(NdbmWalk, DeletingTheCursorKeySkipsNothing)
{
	EXPECT_EQ(as_string(dbm_firstkey(h)), "a");
	EXPECT_EQ(as_string(dbm_nextkey(h)), "c");
	ASSERT_EQ(dbm_delete(h, as_datum("c")), 0);
	EXPECT_EQ(as_string(dbm_nextkey(h)), "e");
}

TEST_F(NdbmWalk, NextkeyWithoutAWalkBeginsAtTheFirstKey)
{
	EXPECT_EQ(as_string(dbm_nextkey(h)), "a");
	EXPECT_EQ(as_string(dbm_nextkey(h)), "c");
}

// Long enough for the walk to read ahead many times over.
TEST_F(NdbmFile, LongWalkSeesItsOwnStoresAndDeletes)
{
	DbmHandle db = open_dbm(file);
	ASSERT_NE(db, nullptr);
	DBM *h = db.get();
	// The model holds what the walk should return. Records are added and removed only ahead of the
	// cursor, so at the end its keys must equal those seen, in order and without repeats.
	std::map<std::string, std::string> model;
	for (int i = 0; i < 3000; i++) {
		char key[8];
		// The zero padding makes byte order the same as number order. Each key takes five
		// characters and a NUL, which fits the buffer.
		snprintf(key, sizeof key, "k%04d", i);
		model[key] = std::string(i % 500, 'd');
		ASSERT_EQ(dbm_store(h, as_datum(key), as_datum(model[key]), DBM_INSERT), 0);
	}
	std::vector<std::string> seen;
	int step = 0;
	for (datum k = dbm_firstkey(h); k.dptr != nullptr; k = dbm_nextkey(h), step++) {
		std::string key = as_string(k);
		seen.push_back(key);
		ASSERT_EQ(model.count(key), 1u) << key;
		if (step % 7 == 3) {
			// Right after the cursor: the walk must return it next.
			std::string after = key + "+";
			model[after] = "new";
			ASSERT_EQ(dbm_store(h, as_datum(after), as_datum("new"), DBM_INSERT), 0);
		}
		// Deletes the record two places ahead, so the walk still has a next record, and skips the
		// deletion near the end where there is none. At step 5 the walk stands on k0004, because
		// k0003+ was step 4, and k0006 is deleted.
		if (step % 11 == 5) {
			auto ahead = std::next(model.find(key));
			if (ahead != model.end() && std::next(ahead) != model.end()) {
				// A copy, because the erase frees the node that holds the key and the delete still
				// needs it.
				std::string gone = std::next(ahead)->first;
				model.erase(gone);
				ASSERT_EQ(dbm_delete(h, as_datum(gone)), 0);
			}
		}
		if (step % 13 == 0) {
			ASSERT_EQ(as_string(dbm_fetch(h, k)), model[key]);
		}
	}
	std::vector<std::string> all;
	for (const auto &[key, data] : model)
		all.push_back(key);
	EXPECT_EQ(seen, all);
}

TEST_F(NdbmFile, LargeRecordsAndTheSizeLimit)
{
	DbmHandle db = open_dbm(file);
	ASSERT_NE(db, nullptr);
	DBM *h = db.get();
	std::string big_key(100000, 'k'), big_data(8 << 20, 'd');
	// A NUL inside the data shows that lengths come from dsize and not from a terminator.
	big_data[12345] = '\0';
	ASSERT_EQ(dbm_store(h, as_datum(big_key), as_datum(big_data), DBM_INSERT), 0);
	EXPECT_EQ(as_string(dbm_fetch(h, as_datum(big_key))), big_data);

	// Past SQLite's blob limit; the pages are never touched.
	sqlite3 *conn = nullptr;
	sqlite3_open(":memory:", &conn);
	// A limit of -1 asks SQLite for the current value without changing it. The in-memory
	// connection exists only to answer this, so the test follows whatever limit the library was
	// built with.
	const size_t too_long = size_t(sqlite3_limit(conn, SQLITE_LIMIT_LENGTH, -1)) + 1;
	sqlite3_close(conn);
	void *huge = mmap(nullptr, too_long, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	ASSERT_NE(huge, MAP_FAILED);
	std::string k = "k";
	// The oversized datum is tried once as the key and once as the data.
	for (auto [key, data] : {std::pair{datum{huge, too_long}, as_datum(k)}, {as_datum(k), datum{huge, too_long}}}) {
		errno = 0;
		EXPECT_LT(dbm_store(h, key, data, DBM_REPLACE), 0);
		EXPECT_EQ(errno, E2BIG);
		EXPECT_NE(dbm_error(h), 0);
		// Without this the indicator would still be set from the first pass, and the check in the
		// second would prove nothing.
		dbm_clearerr(h);
	}
	munmap(huge, too_long);
	// The refused stores left no record behind: only the large one remains.
	EXPECT_EQ(dbm_fetch(h, as_datum(k)).dptr, nullptr);
	EXPECT_EQ(walk(h).size(), 1u);
}

TEST_F(NdbmFile, ErrorIndicatorIsSetByFailuresAndCleared)
{
	DbmHandle db = open_dbm(file);
	ASSERT_NE(db, nullptr);
	DBM *h = db.get();
	EXPECT_EQ(dbm_error(h), 0);
	DBT key = {nullptr, 0}, data;
	errno = 0;
	EXPECT_EQ(h->seq(h, &key, &data, 12345), -1);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_NE(dbm_error(h), 0);
	EXPECT_EQ(dbm_fetch(h, as_datum("x")).dptr, nullptr);
	EXPECT_NE(dbm_error(h), 0) << "only dbm_clearerr clears it";
	EXPECT_EQ(dbm_clearerr(h), 0);
	EXPECT_EQ(dbm_error(h), 0);
	// get accepts no flags, not even ones that mean something to seq or put.
	for (unsigned int flags : {1u, unsigned(DB_SEQ_FIRST), unsigned(DB_PUT_NOOVERWRITE)})
		EXPECT_EQ(h->get(h, &key, &data, flags), -1);
	EXPECT_EQ(h->del(h, &key, DB_SEQ_NEXT), -1);
	EXPECT_EQ(h->put(h, &key, &data, 1), -1);
	EXPECT_EQ(errno, EINVAL);
}

TEST_F(NdbmFile, DirfnoIsTheDatabaseFile)
{
	DbmHandle db = open_dbm(file);
	ASSERT_NE(db, nullptr);
	int fd = dbm_dirfno(db.get());
	ASSERT_GE(fd, 0);
	struct stat by_fd, by_path;
	ASSERT_EQ(fstat(fd, &by_fd), 0);
	ASSERT_EQ(stat((file + ".db").c_str(), &by_path), 0);
	// An inode number is unique only within one filesystem, so the device must match too.
	EXPECT_EQ(by_fd.st_ino, by_path.st_ino);
	EXPECT_EQ(by_fd.st_dev, by_path.st_dev);
}

TEST_F(NdbmFile, SyncAndTransactions)
{
	DbmHandle db = open_dbm(file);
	ASSERT_NE(db, nullptr);
	DBM *h = db.get();
	EXPECT_EQ(h->sync(h, 0), 0);
	ASSERT_EQ(db_file_begin(h), 0);
	// Groups do not nest: the second begin fails, and the first group stays open for the stores
	// and the commit below.
	EXPECT_EQ(db_file_begin(h), -1);
	for (int i = 0; i < 1000; i++)
		ASSERT_EQ(dbm_store(h, as_datum(std::to_string(i)), as_datum("x"), DBM_INSERT), 0);
	EXPECT_EQ(as_string(dbm_fetch(h, as_datum("999"))), "x");
	ASSERT_EQ(db_file_commit(h), 0);
	EXPECT_EQ(db_file_commit(h), -1);
	ASSERT_EQ(db_file_begin(h), 0);
	ASSERT_EQ(dbm_store(h, as_datum("in"), as_datum("closed"), DBM_INSERT), 0);
	// Closing with a group open commits it: the 1000 earlier records and "in" make the 1001 found
	// after reopening.
	db.reset();
	db = open_dbm(file, O_RDONLY);
	ASSERT_NE(db, nullptr);
	EXPECT_EQ(walk(db.get()).size(), 1001u);
	EXPECT_EQ(db_file_begin(db.get()), -1);
	EXPECT_EQ(errno, EPERM);
}

struct OpenCase {
	const char *name;
	bool exists;
	int flags;
	int err;  // 0 when the open succeeds
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of its
// raw bytes.
void PrintTo(const OpenCase &c, std::ostream *os)
{
	*os << c.name;
}

// WithParamInterface rather than TestWithParam, because NdbmFile already derives from
// testing::Test and a second such base would be ambiguous.
class NdbmOpen : public NdbmFile, public testing::WithParamInterface<OpenCase> {};

TEST_P(NdbmOpen, FlagsAndErrors)
{
	const OpenCase &c = GetParam();
	if (c.exists) {
		DbmHandle db = open_dbm(file);
		ASSERT_NE(db, nullptr);
		ASSERT_EQ(dbm_store(db.get(), as_datum("k"), as_datum("v"), DBM_INSERT), 0);
	}
	errno = 0;
	DbmHandle db = open_dbm(file, c.flags);
	if (c.err != 0) {
		EXPECT_EQ(db, nullptr);
		EXPECT_EQ(errno, c.err);
		// This works both ways: a failed open must not create a missing file, nor remove one that
		// was there.
		EXPECT_EQ(std::filesystem::exists(file + ".db"), c.exists) << "a failed open leaves nothing behind";
		return;
	}
	ASSERT_NE(db, nullptr);
	bool truncated = (c.flags & O_TRUNC) != 0;
	// The record k is missing exactly when the database is new or was truncated. Write-only cases
	// pass through here too, so a handle opened with O_WRONLY must still answer fetches.
	EXPECT_EQ(dbm_fetch(db.get(), as_datum("k")).dptr == nullptr, truncated || !c.exists);
	if ((c.flags & O_ACCMODE) != O_RDONLY) {
		EXPECT_EQ(dbm_store(db.get(), as_datum("new"), as_datum("v"), DBM_INSERT), 0);
	}
}

// The less obvious rules: O_CREAT makes a database even for a read-only open, O_TRUNC needs write
// access, and O_ACCMODE, which is none of the three access modes, is refused.
const OpenCase open_cases[] = {
	{"missing_without_create", false, O_RDWR, ENOENT},
	{"missing_read_only", false, O_RDONLY, ENOENT},
	{"missing_create", false, O_RDWR | O_CREAT, 0},
	{"missing_create_exclusive", false, O_RDWR | O_CREAT | O_EXCL, 0},
	{"missing_write_only_create", false, O_WRONLY | O_CREAT, 0},
	{"missing_read_only_create", false, O_RDONLY | O_CREAT, 0},
	{"existing_create_exclusive", true, O_RDWR | O_CREAT | O_EXCL, EEXIST},
	{"existing_read_write", true, O_RDWR, 0},
	{"existing_write_only", true, O_WRONLY, 0},
	{"existing_read_only", true, O_RDONLY, 0},
	{"existing_truncate", true, O_RDWR | O_TRUNC, 0},
	{"existing_truncate_read_only", true, O_RDONLY | O_TRUNC, EINVAL},
	{"bad_access_mode", true, O_ACCMODE, EINVAL},
};

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, NdbmOpen, testing::ValuesIn(open_cases),
	[](const testing::TestParamInfo<OpenCase> &info) { return std::string(info.param.name); });

TEST_F(NdbmFile, NewFileModeIsUnderTheUmask)
{
	mode_t old = umask(027);
	DbmHandle db = open_dbm(file, O_RDWR | O_CREAT, 0666);
	// The umask belongs to the whole process, so it is put back before an assertion can leave the
	// test. The expected mode is 0666 & ~027 = 0640.
	umask(old);
	ASSERT_NE(db, nullptr);
	struct stat st;
	ASSERT_EQ(stat((file + ".db").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(NdbmFile, OtherKindsAndPathsAreRefused)
{
	errno = 0;
	EXPECT_EQ(db_file_open((file + ".db").c_str(), O_RDWR | O_CREAT, 0644, DB_HASH), nullptr);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(db_file_open("", O_RDWR | O_CREAT, 0644, DB_BTREE), nullptr);
	EXPECT_EQ(errno, ENOENT);
	EXPECT_EQ(dbm_open(std::string(5000, 'a').c_str(), O_RDWR | O_CREAT, 0644), nullptr);
	EXPECT_EQ(errno, ENAMETOOLONG);

	std::filesystem::create_directory(file + ".db");
	EXPECT_EQ(open_dbm(file), nullptr);
	EXPECT_EQ(errno, EISDIR);
	// A FIFO is neither a regular file nor a directory, and gives EINVAL where the directory gave
	// EISDIR.
	std::string fifo = dir / "fifo";
	ASSERT_EQ(mkfifo((fifo + ".db").c_str(), 0600), 0);
	EXPECT_EQ(open_dbm(fifo), nullptr);
	EXPECT_EQ(errno, EINVAL);
}

TEST_F(NdbmFile, NamesSqliteWouldReadSpeciallyAreFiles)
{
	std::filesystem::path cwd = std::filesystem::current_path();
	// SQLite treats these names specially only when they are passed bare; a directory in front
	// would hide the case under test. So the test moves into the temporary directory instead.
	std::filesystem::current_path(dir.path());
	for (const char *name : {":memory:", "file:x?mode=memory"}) {
		DB *db = db_file_open(name, O_RDWR | O_CREAT, 0644, DB_BTREE);
		ASSERT_NE(db, nullptr) << name;
		EXPECT_EQ(dbm_store(db, as_datum("k"), as_datum("v"), DBM_INSERT), 0);
		db->close(db);
		// A database in memory would be gone after the close, so finding the record again shows
		// that the name led to a file.
		db = db_file_open(name, O_RDONLY, 0, DB_BTREE);
		ASSERT_NE(db, nullptr) << name;
		EXPECT_EQ(as_string(dbm_fetch(db, as_datum("k"))), "v") << name;
		db->close(db);
		EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
	}
	std::filesystem::current_path(cwd);
}

// Makes a valid SQLite database whose table is laid out by another program, and returns its bytes
// as they are after the close.
std::string other_programs_database(const std::string &path)
{
	sqlite3 *conn = nullptr;
	sqlite3_open(path.c_str(), &conn);
	sqlite3_exec(conn, "CREATE TABLE records(key BLOB PRIMARY KEY, data BLOB) WITHOUT ROWID;"
		"INSERT INTO records VALUES(x'6b', x'76');", nullptr, nullptr, nullptr);
	sqlite3_close(conn);
	return read_file(path);
}

TEST_F(NdbmFile, ForeignFilesAreRefusedUntouchedOrReplacedOnTruncate)
{
	std::string random_bytes;
	// A fixed formula, so the bytes are the same on every run: 13 first, then (7919 + 13) % 251 =
	// 151.
	for (int i = 0; i < 10000; i++)
		random_bytes.push_back(static_cast<char>((i * 7919 + 13) % 251));
	const std::pair<const char *, std::string> foreign[] = {
		{"text", "hello, world\n"},
		{"random", random_bytes},
		{"sqlite", ""},
		{"empty", ""},
	};
	for (const auto &[name, bytes] : foreign) {
		std::string path = dir / name;
		// The empty string in the "sqlite" row only fills the place: its real bytes come from the
		// database made here.
		std::string original = std::string(name) == "sqlite" ? other_programs_database(path + ".db") : bytes;
		if (std::string(name) != "sqlite")
			write_file(path + ".db", original);
		for (int flags : {O_RDONLY, O_RDWR}) {
			errno = 0;
			EXPECT_EQ(open_dbm(path, flags), nullptr) << name;
			EXPECT_EQ(errno, EINVAL) << name;
			EXPECT_EQ(read_file(path + ".db"), original) << name;
		}
		// O_TRUNC lets the open replace what it would otherwise refuse, even a file that was never
		// one of its databases.
		DbmHandle db = open_dbm(path, O_RDWR | O_TRUNC);
		ASSERT_NE(db, nullptr) << name;
		EXPECT_EQ(dbm_firstkey(db.get()).dptr, nullptr) << name;
		EXPECT_EQ(dbm_store(db.get(), as_datum("k"), as_datum("mine"), DBM_INSERT), 0) << name;
	}
}

TEST_F(NdbmFile, DamagedDatabaseReportsErrorsAndTruncateReplacesIt)
{
	{
		DbmHandle db = open_dbm(file);
		ASSERT_NE(db, nullptr);
		for (int i = 0; i < 200; i++)
			ASSERT_EQ(dbm_store(db.get(), as_datum(std::to_string(i)), as_datum(std::string(100, 'x')), DBM_INSERT), 0);
	}
	std::string bytes = read_file(file + ".db");
	ASSERT_GT(bytes.size(), 8192u);
	// The first 4096 bytes stay, and with them SQLite's file header, so the file still looks like
	// a database until its later pages are read.
	std::fill(bytes.begin() + 4096, bytes.end(), '\xff');
	write_file(file + ".db", bytes);
	{
		DbmHandle db = open_dbm(file, O_RDWR);
		// The open may notice the damage or not, and either will do. If it succeeds, the fetch
		// must fail with EIO: a null dptr alone would look like a missing key.
		if (db != nullptr) {
			errno = 0;
			EXPECT_EQ(dbm_fetch(db.get(), as_datum("7")).dptr, nullptr);
			EXPECT_EQ(errno, EIO);
			EXPECT_NE(dbm_error(db.get()), 0);
		}
	}
	DbmHandle db = open_dbm(file, O_RDWR | O_TRUNC);
	ASSERT_NE(db, nullptr);
	EXPECT_EQ(dbm_firstkey(db.get()).dptr, nullptr);
	EXPECT_EQ(dbm_store(db.get(), as_datum("k"), as_datum("v"), DBM_INSERT), 0);
	EXPECT_EQ(dbm_error(db.get()), 0);
}

TEST_F(NdbmFile, ReadOnlyHandlesRefuseWritesAndReadWork)
{
	{
		DbmHandle db = open_dbm(file);
		ASSERT_NE(db, nullptr);
		ASSERT_EQ(dbm_store(db.get(), as_datum("k"), as_datum("v"), DBM_INSERT), 0);
	}
	std::string before = read_file(file + ".db");
	DbmHandle db = open_dbm(file, O_RDONLY);
	ASSERT_NE(db, nullptr);
	errno = 0;
	EXPECT_LT(dbm_store(db.get(), as_datum("k"), as_datum("w"), DBM_REPLACE), 0);
	EXPECT_EQ(errno, EPERM);
	EXPECT_NE(dbm_error(db.get()), 0);
	dbm_clearerr(db.get());
	errno = 0;
	EXPECT_EQ(dbm_delete(db.get(), as_datum("k")), -1);
	EXPECT_EQ(errno, EPERM);
	EXPECT_NE(dbm_error(db.get()), 0);
	EXPECT_EQ(as_string(dbm_fetch(db.get(), as_datum("k"))), "v");
	EXPECT_EQ(walk(db.get()), std::vector<std::string>{"k"});
	db.reset();
	// Compared after the close, so that anything the read-only handle wrote while closing would
	// show as well.
	EXPECT_EQ(read_file(file + ".db"), before);
}

TEST_F(NdbmFile, PermissionsAreHonoured)
{
	ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
	{
		DbmHandle db = open_dbm(file);
		ASSERT_NE(db, nullptr);
		ASSERT_EQ(dbm_store(db.get(), as_datum("k"), as_datum("v"), DBM_INSERT), 0);
	}
	ASSERT_EQ(chmod((file + ".db").c_str(), 0444), 0);
	// Neither the file nor its directory can be written now, so a read-only open has to work
	// without creating anything beside the database.
	ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
	// Root passes permission checks, so these run in a child without privileges. Each exit code
	// names the step that failed.
	EXPECT_EQ(in_unprivileged_child([&] {
		DbmHandle db = open_dbm(file, O_RDONLY);
		if (db == nullptr)
			return 10;
		if (as_string(dbm_fetch(db.get(), as_datum("k"))) != "v" || walk(db.get()).size() != 1)
			return 11;
		if (dbm_store(db.get(), as_datum("k"), as_datum("w"), DBM_REPLACE) >= 0)
			return 12;
		db.reset();
		errno = 0;
		if (open_dbm(file, O_RDWR) != nullptr || errno != EACCES)
			return 13;
		return 0;
	}), 0);
	ASSERT_EQ(chmod((file + ".db").c_str(), 0000), 0);
	EXPECT_EQ(in_unprivileged_child([&] {
		errno = 0;
		return open_dbm(file, O_RDONLY) == nullptr && errno == EACCES ? 0 : 20;
	}), 0);
	// The directory is still 0555, so creating a new database in it is refused.
	EXPECT_EQ(in_unprivileged_child([&] {
		errno = 0;
		return open_dbm(dir / "new", O_RDWR | O_CREAT) == nullptr && errno == EACCES ? 0 : 30;
	}), 0);
}

}  // namespace
