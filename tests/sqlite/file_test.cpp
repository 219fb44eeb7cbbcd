// SPDX-License-Identifier: MIT
// What the SQLite engine adds to the ndbm interface: database files,
// their names, modes, kinds and damage, and the size limit.
#include "../support/in_directory.h"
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
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <vector>

namespace {

// Puts a database file into a known state, such as missing, foreign, damaged, unreadable or in use
// by another process, then opens it through the library and checks the result, errno and what is
// left on disk. The fixture supplies a name in a fresh directory; dbm_open appends ".db" to it,
// while db_file_open takes its name as given. Child processes do the parts that need other
// permissions or a second opener, and report back by exit status or through a pipe.
class NdbmFile : public testing::Test {
protected:
	TempDir dir;
	std::string file = dir / "db";
};

TEST_F(NdbmFile, LargeRecordsAndTheSizeLimit)
{
	DbmHandle db = open_dbm(file);
	ASSERT_NE(db, nullptr);
	DBM *h = db.get();
	std::string big_key(100000, 'k'), big_data(8 << 20, 'd');
	// A zero byte inside the data shows that lengths come from the datum and not from a
	// terminator.
	big_data[12345] = '\0';
	ASSERT_EQ(dbm_store(h, as_datum(big_key), as_datum(big_data), DBM_INSERT), 0);
	EXPECT_EQ(as_string(dbm_fetch(h, as_datum(big_key))), big_data);

	// Past SQLite's blob limit; the pages are never touched.
	sqlite3 *conn = nullptr;
	sqlite3_open(":memory:", &conn);
	// Passing -1 reads the limit without changing it; one byte more is the smallest length that
	// must be refused.
	const size_t too_long = size_t(sqlite3_limit(conn, SQLITE_LIMIT_LENGTH, -1)) + 1;
	sqlite3_close(conn);
	void *huge = mmap(nullptr, too_long, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	ASSERT_NE(huge, MAP_FAILED);
	std::string k = "k";
	// The oversized datum is tried once as the key and once as the data, since either alone must
	// be refused.
	for (auto [key, data] : {std::pair{datum{huge, too_long}, as_datum(k)}, {as_datum(k), datum{huge, too_long}}}) {
		errno = 0;
		EXPECT_LT(dbm_store(h, key, data, DBM_REPLACE), 0);
		EXPECT_EQ(errno, E2BIG);
		EXPECT_NE(dbm_error(h), 0);
		// The error state lasts until cleared, so without this the second round's check would pass
		// on the first round's error.
		dbm_clearerr(h);
	}
	munmap(huge, too_long);
	EXPECT_EQ(dbm_fetch(h, as_datum(k)).dptr, nullptr);
	// Only the large record is left: neither refused store added anything.
	EXPECT_EQ(walk(h).size(), 1u);
}

TEST_F(NdbmFile, TheOldNamesOfTheGroupCallsStillWork)
{
	DbmHandle db = open_dbm(file);
	ASSERT_NE(db, nullptr);
	ASSERT_EQ(db_begin(db.get()), 0);
	ASSERT_EQ(dbm_store(db.get(), as_datum("k"), as_datum("v"), DBM_INSERT), 0);
	ASSERT_EQ(db_commit(db.get()), 0);
	// A second handle reads while the first is still open, so the record must have been committed.
	// The temporary handle lives until as_string has used its datum.
	EXPECT_EQ(as_string(dbm_fetch(open_dbm(file, O_RDONLY).get(), as_datum("k"))), "v");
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
	// An inode number is unique only within one device, so both must match to prove it is the same
	// file.
	EXPECT_EQ(by_fd.st_ino, by_path.st_ino);
	EXPECT_EQ(by_fd.st_dev, by_path.st_dev);
}

// One row of the open table: whether a database is there beforehand, the flags to open it with and
// the errno expected.
struct OpenCase {
	const char *name;
	bool exists;
	int flags;
	int err;  // 0 when the open succeeds
};

// Found by GoogleTest through the argument's type, so a failure shows the case's name instead of
// the struct's bytes.
void PrintTo(const OpenCase &c, std::ostream *os)
{
	*os << c.name;
}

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
		// Holds in both directions: a failed open creates no file where none was, and does not
		// remove one that was there.
		EXPECT_EQ(std::filesystem::exists(file + ".db"), c.exists) << "a failed open leaves nothing behind";
		return;
	}
	ASSERT_NE(db, nullptr);
	bool truncated = (c.flags & O_TRUNC) != 0;
	// The key is absent after truncation or in a new database, and present otherwise. Write-only
	// handles are fetched from as well, so they must be able to read.
	EXPECT_EQ(dbm_fetch(db.get(), as_datum("k")).dptr == nullptr, truncated || !c.exists);
	// The access mode is a value under a mask and not a set of bits: O_RDONLY is 0 and cannot be
	// tested with a plain AND.
	if ((c.flags & O_ACCMODE) != O_RDONLY) {
		EXPECT_EQ(dbm_store(db.get(), as_datum("new"), as_datum("v"), DBM_INSERT), 0);
	}
}

// The names become test names, so they must be unique and hold only letters, digits and
// underscores. O_ACCMODE as a flag is the mask itself, which is none of the three access modes.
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

INSTANTIATE_TEST_SUITE_P(Cases, NdbmOpen, testing::ValuesIn(open_cases),
	[](const testing::TestParamInfo<OpenCase> &info) { return std::string(info.param.name); });

TEST_F(NdbmFile, NewFileModeIsUnderTheUmask)
{
	mode_t old = umask(027);
	DbmHandle db = open_dbm(file, O_RDWR | O_CREAT, 0666);
	// The umask belongs to the whole process, so it is put back before an assertion can leave the
	// test. 0666 without the bits of 027 gives 0640.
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
	// Longer than the 4096 bytes Linux allows for a path.
	EXPECT_EQ(dbm_open(std::string(5000, 'a').c_str(), O_RDWR | O_CREAT, 0644), nullptr);
	EXPECT_EQ(errno, ENAMETOOLONG);

	std::filesystem::create_directory(file + ".db");
	EXPECT_EQ(open_dbm(file), nullptr);
	EXPECT_EQ(errno, EISDIR);
	std::string fifo = dir / "fifo";
	// Opening a FIFO can block until its other end is opened, so the refusal must come without
	// such a wait.
	ASSERT_EQ(mkfifo((fifo + ".db").c_str(), 0600), 0);
	EXPECT_EQ(open_dbm(fifo), nullptr);
	EXPECT_EQ(errno, EINVAL);
}

TEST_F(NdbmFile, NamesSqliteWouldReadSpeciallyAreFiles)
{
	// The names below are relative and must resolve inside the test's directory, where the last
	// check of the loop looks for them.
	InDirectory in(dir.path());
	// SQLite would take the first as a database in memory and the second as a URI asking for one.
	// Reading the record back through a new handle shows that it reached a file.
	for (const char *name : {":memory:", "file:x?mode=memory"}) {
		DB *db = db_file_open(name, O_RDWR | O_CREAT, 0644, DB_BTREE);
		ASSERT_NE(db, nullptr) << name;
		EXPECT_EQ(dbm_store(db, as_datum("k"), as_datum("v"), DBM_INSERT), 0);
		db->close(db);
		db = db_file_open(name, O_RDONLY, 0, DB_BTREE);
		ASSERT_NE(db, nullptr) << name;
		EXPECT_EQ(as_string(dbm_fetch(db, as_datum("k"))), "v") << name;
		db->close(db);
		EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
	}
}

std::string other_programs_database(const std::string &path)
{
	sqlite3 *conn = nullptr;
	sqlite3_open(path.c_str(), &conn);
	sqlite3_exec(conn,
		"CREATE TABLE records(key BLOB PRIMARY KEY, data BLOB) WITHOUT ROWID;"
		"INSERT INTO records VALUES(x'6b', x'76');",
		nullptr, nullptr, nullptr);
	sqlite3_close(conn);
	return read_file(path);
}

TEST_F(NdbmFile, ForeignFilesAreRefusedUntouchedOrReplacedOnTruncate)
{
	std::string random_bytes;
	// Looks random but is the same on every run: the first bytes are 13 and 151.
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
		// The SQLite file is built in place and its bytes read back, so its empty entry in the
		// table is never used.
		std::string original = std::string(name) == "sqlite" ? other_programs_database(path + ".db") : bytes;
		if (std::string(name) != "sqlite")
			write_file(path + ".db", original);
		for (int flags : {O_RDONLY, O_RDWR}) {
			errno = 0;
			EXPECT_EQ(open_dbm(path, flags), nullptr) << name;
			EXPECT_EQ(errno, EINVAL) << name;
			EXPECT_EQ(read_file(path + ".db"), original) << name;
		}
		// O_TRUNC is the caller's consent to lose the content. It works without O_CREAT because
		// the file exists.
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
			ASSERT_EQ(dbm_store(db.get(), as_datum(std::to_string(i)), as_datum(std::string(100, 'x')),
					  DBM_INSERT),
				0);
	}
	std::string bytes = read_file(file + ".db");
	ASSERT_GT(bytes.size(), 8192u);
	std::fill(bytes.begin() + 4096, bytes.end(), '\xff');
	write_file(file + ".db", bytes);
	{
		// The schema on the first page is whole: the damage shows when the
		// records are read.
		DbmHandle db = open_dbm(file, O_RDWR);
		ASSERT_NE(db, nullptr) << std::strerror(errno);
		errno = 0;
		EXPECT_EQ(dbm_fetch(db.get(), as_datum("7")).dptr, nullptr);
		EXPECT_EQ(errno, EIO);
		EXPECT_NE(dbm_error(db.get()), 0);
	}
	DbmHandle db = open_dbm(file, O_RDWR | O_TRUNC);
	ASSERT_NE(db, nullptr);
	EXPECT_EQ(dbm_firstkey(db.get()).dptr, nullptr);
	EXPECT_EQ(dbm_store(db.get(), as_datum("k"), as_datum("v"), DBM_INSERT), 0);
	EXPECT_EQ(dbm_error(db.get()), 0);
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
	ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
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
	}),
		0);
	ASSERT_EQ(chmod((file + ".db").c_str(), 0000), 0);
	EXPECT_EQ(in_unprivileged_child([&] {
		errno = 0;
		return open_dbm(file, O_RDONLY) == nullptr && errno == EACCES ? 0 : 20;
	}),
		0);
	EXPECT_EQ(in_unprivileged_child([&] {
		errno = 0;
		return open_dbm(dir / "new", O_RDWR | O_CREAT) == nullptr && errno == EACCES ? 0 : 30;
	}),
		0);
}

}  // namespace

namespace {

// A child process with a read-only handle that fetched once, or stepped
// twice into a walk, and then sleeps, handle open, until released or 30
// seconds have passed.
class IdleReader {
public:
	IdleReader(const std::string &file, bool walking)
	{
		if (pipe(ready_) != 0 || pipe(release_) != 0)
			throw std::runtime_error("pipe failed");
		pid_ = fork();
		if (pid_ == 0) {
			alarm(30);
			DbmHandle db(dbm_open(file.c_str(), O_RDONLY, 0));
			char byte = 0;
			bool fetched = db &&
				(walking ? dbm_firstkey(db.get()).dptr != nullptr &&
							dbm_nextkey(db.get()).dptr != nullptr
					 : dbm_fetch(db.get(), as_datum("k0")).dptr != nullptr);
			_exit(fetched && write(ready_[1], "r", 1) == 1 && read(release_[0], &byte, 1) == 1 ? 0 : 1);
		}
		char byte = 0;
		if (pid_ < 0 || read(ready_[0], &byte, 1) != 1)
			throw std::runtime_error("the idle reader did not start");
	}
	~IdleReader()
	{
		int status = 0;
		if (write(release_[1], "r", 1) != 1)
			kill(pid_, SIGKILL);
		waitpid(pid_, &status, 0);
		for (int fd : {ready_[0], ready_[1], release_[0], release_[1]})
			close(fd);
	}
	IdleReader(const IdleReader &) = delete;
	IdleReader &operator=(const IdleReader &) = delete;

private:
	pid_t pid_ = -1;
	int ready_[2]{}, release_[2]{};
};

// A missing file counts as 0 bytes, since the log need not exist when it is measured.
off_t size_of(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// What the log of a database holds, as a checkpoint that waits for no one
// and copies what it may finds it: its frames, and how many of them are
// in the database file.
struct LogState {
	int frames = -1, copied = -1;
};

class LogWatch {
public:
	explicit LogWatch(const std::string &path)
	{
		// A connection opens the log at its first read.
		if (sqlite3_open_v2(path.c_str(), &conn_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
			sqlite3_exec(conn_, "PRAGMA schema_version", nullptr, nullptr, nullptr) != SQLITE_OK)
			throw std::runtime_error("cannot open " + path);
	}
	~LogWatch() { sqlite3_close(conn_); }
	LogWatch(const LogWatch &) = delete;
	LogWatch &operator=(const LogWatch &) = delete;

	LogState checkpoint()
	{
		LogState state;
		sqlite3_wal_checkpoint_v2(conn_, "main", SQLITE_CHECKPOINT_PASSIVE, &state.frames, &state.copied);
		return state;
	}

private:
	sqlite3 *conn_ = nullptr;
};

}  // namespace

// A commit that takes the log past 10,000 pages copies it into the
// database, and the log starts again from its beginning once no handle
// holds a snapshot of it, which an idle handle lets go by itself
// (ndbm(3), FILES).  Beside a reader that fetched once, or paused in a
// walk, and then idles with its handle open, the writer stops as soon as
// the log is past those pages: the reader's snapshot must go, the whole
// log be copied, and the next store start the log again.  How far a
// writer that does not stop gets meanwhile is a matter of its speed; the
// log's bound is what stopping gives it: the 10,000 pages, and the pages
// of the stores between two looks.
TEST_F(NdbmFile, TheLogStaysBoundedBesideAnIdleReader)
{
	constexpr int checkpoint_pages = 10000, stores_between_looks = 64;
	constexpr off_t bound = 48 << 20;  // the 40 MiB between copies, and room
	const std::string data(4000, 'd');
	DbmHandle db(dbm_open(file.c_str(), O_RDWR | O_CREAT, 0644));
	ASSERT_TRUE(db);
	for (int i = 0; i < 2; i++)
		ASSERT_EQ(dbm_store(db.get(), as_datum("k" + std::to_string(i)), as_datum(data), DBM_REPLACE), 0);
	LogWatch log(file + ".db");
	for (bool walking : {false, true}) {
		SCOPED_TRACE(walking ? "a walk paused" : "a fetch");
		IdleReader reader(file, walking);
		off_t peak = 0;
		LogState state;
		bool restarted = false;
		for (int i = 0; state.frames <= checkpoint_pages && !restarted && i < 100000; i++) {
			std::string key = "k" + std::to_string(i % 2000);
			ASSERT_EQ(dbm_store(db.get(), as_datum(key), as_datum(data), DBM_REPLACE), 0);
			if (i % stores_between_looks == 0) {
				LogState last = state;
				state = log.checkpoint();
				restarted = state.frames < last.frames;
				peak = std::max(peak, size_of(file + ".db-wal"));
			}
		}
		// A writer slower than the reader's idle time (a loaded machine)
		// finds the snapshot gone, and the log started again, before the
		// log is past the pages.
		ASSERT_TRUE(state.frames > checkpoint_pages || restarted) << "the log neither grew nor started again";
		// Ten seconds, well within the reader's 30 s alarm.
		for (int waits = 0; state.copied < state.frames && waits < 1000; waits++) {
			usleep(10000);
			state = log.checkpoint();
		}
		EXPECT_EQ(state.copied, state.frames) << "the idle reader kept its snapshot for 10 s";
		ASSERT_EQ(dbm_store(db.get(), as_datum("k0"), as_datum(data), DBM_REPLACE), 0);
		EXPECT_LT(log.checkpoint().frames, 100) << "the log did not start again";
		EXPECT_LT(peak, bound);
	}
}

// Another process's store, acknowledged before the fetch began, is seen
// by a handle that has read the same page before.
TEST_F(NdbmFile, AFetchSeesWhatAnotherProcessStoredBeforeIt)
{
	DbmHandle db(dbm_open(file.c_str(), O_RDWR | O_CREAT, 0644));
	ASSERT_TRUE(db);
	for (const char *how : {"read-write", "read-only"}) {
		SCOPED_TRACE(how);
		DbmHandle reader(std::string(how) == "read-only" ? dbm_open(file.c_str(), O_RDONLY, 0)
								 : dbm_open(file.c_str(), O_RDWR, 0));
		ASSERT_TRUE(reader);
		for (int version = 0; version < 3; version++) {
			std::string data = std::string(how) + "-" + std::to_string(version);
			EXPECT_EQ(in_child([&] {
				DbmHandle writer(dbm_open(file.c_str(), O_RDWR, 0));
				return writer &&
						dbm_store(writer.get(), as_datum("k"), as_datum(data), DBM_REPLACE) == 0
					? 0
					: 1;
			}),
				0);
			EXPECT_EQ(as_string(dbm_fetch(reader.get(), as_datum("k"))), data);
			EXPECT_EQ(as_string(dbm_firstkey(reader.get())), "k");
			EXPECT_EQ(as_string(dbm_fetch(reader.get(), as_datum("k"))), data);
		}
	}
}

namespace {

// Stores records "0" to "count-1" into the database name, each holding
// 100 'x's, in a process that is then killed: its commits stay in the
// log, beside the index and the mark.
void store_and_die(const std::string &name, int count)
{
	pid_t pid = fork();
	if (pid == 0) {
		DBM *db = dbm_open(name.c_str(), O_RDWR, 0);
		for (int i = 0; db != nullptr && i < count; i++)
			if (dbm_store(db, as_datum(std::to_string(i)), as_datum(std::string(100, 'x')), DBM_INSERT) !=
				0)
				_exit(1);
		if (db == nullptr)
			_exit(1);
		raise(SIGKILL);
	}
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child did not store";
	ASSERT_GT(read_file(name + ".db-wal").size(), 0u);
}

}  // namespace

// A cut of the power while a close copied the log into the file can leave
// the file's first page torn, the log whole, and no index beside it (the
// index is never synced).  The log mends the page: a reader, and then a
// writer, find every record the log holds.
TEST_F(NdbmFile, TheLogMendsAFirstPageTornByACheckpointCutShort)
{
	open_dbm(file).reset();
	store_and_die(file, 300);
	ASSERT_EQ(std::remove((file + ".db-shm").c_str()), 0);
	{
		std::fstream db_file(file + ".db", std::ios::in | std::ios::out | std::ios::binary);
		db_file.seekp(100);
		std::string torn(400, '\xff');
		db_file.write(torn.data(), static_cast<std::streamsize>(torn.size()));
		ASSERT_TRUE(db_file.good());
	}
	for (int flags : {O_RDONLY, O_RDWR}) {
		SCOPED_TRACE(flags);
		DbmHandle db = open_dbm(file, flags);
		ASSERT_NE(db, nullptr) << std::strerror(errno);
		EXPECT_EQ(as_string(dbm_fetch(db.get(), as_datum("299"))), std::string(100, 'x'));
		EXPECT_EQ(dbm_error(db.get()), 0);
	}
}

// The files a writer of the current release leaves when it is killed: a
// log with its commits and the index, and no mark of whose they are.  The
// log is the file's own, as it was: every open reads its commits, with or
// without the index, and the first writer marks it.
TEST_F(NdbmFile, AKilledWritersLogWithoutAMarkIsTheDatabasesOwn)
{
	for (bool index : {true, false}) {
		SCOPED_TRACE(index ? "with its index" : "without its index");
		const std::string name = file + (index ? "-index" : "-alone");
		open_dbm(name).reset();
		store_and_die(name, 1);
		ASSERT_EQ(std::remove((name + ".db-ndbm").c_str()), 0);
		if (!index) {
			ASSERT_EQ(std::remove((name + ".db-shm").c_str()), 0);
		}
		for (int flags : {O_RDONLY, O_RDWR, O_RDONLY}) {
			DbmHandle db = open_dbm(name, flags);
			ASSERT_NE(db, nullptr) << flags << ": " << std::strerror(errno);
			EXPECT_EQ(as_string(dbm_fetch(db.get(), as_datum("0"))), std::string(100, 'x')) << flags;
		}
		EXPECT_EQ(read_file(name + ".db-ndbm").rfind("ndbm-log 1 ", 0), 0u);
	}
}
