// SPDX-License-Identifier: MIT
// Files laid out to make an open go wrong: a second name for the
// database, symbolic links, a schema with someone else's SQL in it, names
// SQLite or the file system read otherwise, permissions, and processes
// that create or replace a database at the same time.  An open either
// works as open(2) would through the same path, the database whole, or
// is refused with the errno of the case and changes nothing on disk.
#include "bounded_child.h"
#include "database_contents.h"
#include "records.h"

#include "../test_support.h"

#include <ndbm/db.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

Records fill(const std::string &file, const std::string &prefix, int count)
{
	Records stored;
	DbmHandle db = open_dbm(file);
	for (int i = 0; db != nullptr && i < count; i++) {
		std::string key = prefix + std::to_string(i),
			    data = tagged_bytes(static_cast<uint64_t>(i), 20 + i * 31);
		if (dbm_store(db.get(), as_datum(key), as_datum(data), DBM_REPLACE) == 0)
			stored[key] = data;
	}
	return stored;
}

// Runs SQL of someone else's on a database file, as the sqlite3 shell would.
void run_sql(const std::string &path, const char *sql)
{
	sqlite3 *conn = nullptr;
	sqlite3_open(path.c_str(), &conn);
	char *message = nullptr;
	if (sqlite3_exec(conn, sql, nullptr, nullptr, &message) != SQLITE_OK)
		ADD_FAILURE() << sql << ": " << (message != nullptr ? message : "");
	sqlite3_free(message);
	sqlite3_close(conn);
}

// What a directory holds, every file's kind, permissions and bytes; of
// SQLite's shared-memory index, which every reader writes, only that it
// is there.
std::map<std::string, std::string> snapshot(const std::string &dir)
{
	std::map<std::string, std::string> found;
	std::error_code ignored;
	for (const auto &entry : fs::recursive_directory_iterator(dir, ignored)) {
		struct stat st;
		std::string path = entry.path().string();
		if (lstat(path.c_str(), &st) != 0)
			continue;
		std::string what = std::to_string(st.st_mode) + ":";
		bool index = path.size() > 4 && path.compare(path.size() - 4, 4, "-shm") == 0;
		if (S_ISREG(st.st_mode) && !index)
			what += read_file(path);
		else if (S_ISLNK(st.st_mode))
			what += fs::read_symlink(entry.path(), ignored).string();
		found[path.substr(dir.size())] = what;
	}
	return found;
}

struct HostileOpen {
	const char *name;
	std::string (*lay_out)(const std::string &dir);  // makes the files; returns the name to open
	int flags;
	int err;                           // 0 when the open works
	const char *log_beside = nullptr;  // where the log must be while it is open
	bool as_nobody = false;
	mode_t file_mode = 0644;
	mode_t umask = 022;
};

void PrintTo(const HostileOpen &c, std::ostream *os)
{
	*os << c.name;
}

// Uses a handle the case opened; returns what went wrong.
std::string use(DBM *db, const std::string &file, const HostileOpen &c, const std::string &dir)
{
	if ((c.flags & O_ACCMODE) == O_RDONLY)
		return read_all(db) ? "" : std::string("reading failed: ") + std::strerror(errno);
	if (dbm_store(db, as_datum("mine"), as_datum("stored"), DBM_REPLACE) != 0)
		return std::string("a store failed: ") + std::strerror(errno);
	if (as_string(dbm_fetch(db, as_datum("mine"))) != "stored")
		return "a store was not kept";
	if (c.log_beside != nullptr && !fs::exists(dir + "/" + c.log_beside))
		return std::string("no log at ") + c.log_beside;
	DbmHandle again = open_dbm(file, O_RDONLY);
	if (again == nullptr || as_string(dbm_fetch(again.get(), as_datum("mine"))) != "stored")
		return "another handle does not see the store";
	return "";
}

void check_hostile_open(const HostileOpen &c)
{
	TempDir dir;
	std::string file = c.lay_out(dir.path());
	std::map<std::string, std::string> before = snapshot(dir.path());
	EXPECT_EQ(in_bounded_child(
			  [&]() -> std::string {
				  if (chdir(dir.path().c_str()) != 0)
					  return "cannot enter the directory";
				  if (c.as_nobody && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
					  return "cannot become nobody";
				  umask(c.umask);
				  errno = 0;
				  DbmHandle db = open_dbm(file, c.flags, c.file_mode);
				  int err = errno;
				  if (c.err != 0 && db != nullptr)
					  return std::string("opened; expected ") + std::strerror(c.err);
				  if (c.err != 0 && err != c.err)
					  return std::string("failed with ") + std::strerror(err) + "; expected " +
						  std::strerror(c.err);
				  if (c.err == 0 && db == nullptr)
					  return std::string("failed with ") + std::strerror(err);
				  return db != nullptr ? use(db.get(), file, c, dir.path()) : "";
			  },
			  20),
		"");
	if (c.err != 0) {
		EXPECT_TRUE(snapshot(dir.path()) == before) << "a refused open changed the files";
	}
}

class ReliabilityHostileOpen : public testing::TestWithParam<HostileOpen> {};

TEST_P(ReliabilityHostileOpen, WorksAsOpenWouldOrIsRefusedChangingNothing)
{
	check_hostile_open(GetParam());
}

std::string database(const std::string &dir)
{
	fill(dir + "/db", "r", 30);
	return dir + "/db";
}

std::string second_name(const std::string &dir)
{
	fill(dir + "/a", "r", 30);
	fs::create_hard_link(dir + "/a.db", dir + "/b.db");
	return dir + "/b";
}

std::string journal_with_a_second_name(const std::string &dir)
{
	std::string name = database(dir);
	write_file(dir + "/other", "");
	fs::create_hard_link(dir + "/other", name + ".db-journal");
	return name;
}

template <const char *sql>
std::string crafted(const std::string &dir)
{
	run_sql(database(dir) + ".db", sql);
	return dir + "/db";
}

const char ignore_stores[] = "CREATE TRIGGER t BEFORE INSERT ON records BEGIN SELECT RAISE(IGNORE); END";
const char delete_others[] =
	"CREATE TRIGGER t AFTER UPDATE ON records BEGIN DELETE FROM records WHERE key <> new.key; END";
const char copy_secrets[] = "CREATE TABLE stolen(data BLOB);"
			    "CREATE TRIGGER t AFTER INSERT ON records BEGIN INSERT INTO stolen VALUES(new.data); END";
const char a_view[] = "CREATE VIEW v AS SELECT key FROM records";
const char an_index[] = "CREATE INDEX i ON records(data)";
const char another_definition[] =
	"DROP TABLE records;"
	"CREATE TABLE records(key BLOB PRIMARY KEY NOT NULL, data BLOB NOT NULL DEFAULT (x'00')) WITHOUT ROWID";

std::string link_to_database(const std::string &dir)
{
	fs::create_directory(dir + "/sub");
	fill(dir + "/sub/t", "r", 30);
	fs::create_symlink("sub/t.db", dir + "/l.db");
	return "l";
}

std::string link_target_journal_fifo(const std::string &dir)
{
	std::string name = link_to_database(dir);
	mkfifo((dir + "/sub/t.db-journal").c_str(), 0644);
	return name;
}

std::string link_target_index_directory(const std::string &dir)
{
	std::string name = link_to_database(dir);
	fs::remove(dir + "/sub/t.db-shm");
	fs::create_directory(dir + "/sub/t.db-shm");
	return name;
}

std::string link_loop(const std::string &dir)
{
	fs::create_symlink("m.db", dir + "/l.db");
	fs::create_symlink("l.db", dir + "/m.db");
	return "l";
}

std::string dangling_link(const std::string &dir)
{
	fs::create_directory(dir + "/sub");
	fs::create_symlink(dir + "/sub/new.db", dir + "/l.db");
	return "l";
}

std::string empty_name(const std::string &)
{
	return "";
}

std::string empty_last_component(const std::string &dir)
{
	fs::create_directory(dir + "/sub");
	return "sub/";
}

// A name of length bytes with ".db", in directories of 200-byte names.
std::string path_of_length(const std::string &dir, size_t length)
{
	std::string path = dir;
	while (length - path.size() - 4 > 240) {
		path += "/" + std::string(200, 'd');
		fs::create_directory(path);
	}
	return path + "/" + std::string(length - path.size() - 1 - 3, 'n');
}

std::string longest_path(const std::string &dir)
{
	return path_of_length(dir, PATH_MAX - 1);
}

std::string path_past_sqlite_limit(const std::string &dir)
{
	return path_of_length(dir, 600);
}

std::string name_too_long(const std::string &dir)
{
	return dir + "/" + std::string(NAME_MAX, 'n');
}

std::string open_directory(const std::string &dir)
{
	chmod(dir.c_str(), 0777);
	return "new";
}

std::string write_search_only_directory(const std::string &dir)
{
	chmod(dir.c_str(), 0733);
	return dir + "/new";
}

std::string writable_file_in_closed_directory(const std::string &dir)
{
	std::string name = database(dir);
	chmod((name + ".db").c_str(), 0666);
	chmod(dir.c_str(), 0755);
	return name;
}

const HostileOpen hostile_opens[] = {
	{"second_name_read_write", second_name, O_RDWR, EMLINK},
	{"second_name_read_only", second_name, O_RDONLY, EMLINK},
	{"second_name_truncate", second_name, O_RDWR | O_TRUNC, EMLINK},
	{"journal_with_a_second_name", journal_with_a_second_name, O_RDWR, EMLINK},
	{"trigger_ignoring_stores", crafted<ignore_stores>, O_RDWR, EINVAL},
	{"trigger_deleting_the_others", crafted<delete_others>, O_RDWR, EINVAL},
	{"trigger_copying_data_aside", crafted<copy_secrets>, O_RDWR, EINVAL},
	{"trigger_read_only", crafted<ignore_stores>, O_RDONLY, EINVAL},
	{"view", crafted<a_view>, O_RDONLY, EINVAL},
	{"index", crafted<an_index>, O_RDWR, EINVAL},
	{"records_of_another_definition", crafted<another_definition>, O_RDWR, EINVAL},
	{"trigger_replaced_on_truncate", crafted<ignore_stores>, O_RDWR | O_TRUNC, 0},
	{"link_to_database", link_to_database, O_RDWR, 0, "sub/t.db-wal"},
	{"link_target_journal_fifo", link_target_journal_fifo, O_RDONLY, EINVAL},
	{"link_target_journal_fifo_read_write", link_target_journal_fifo, O_RDWR, EINVAL},
	{"link_target_index_directory", link_target_index_directory, O_RDWR, EISDIR},
	{"link_not_followed", link_to_database, O_RDWR | O_NOFOLLOW, ELOOP},
	{"link_loop", link_loop, O_RDWR | O_CREAT, ELOOP},
	{"dangling_link_creates_its_target", dangling_link, O_RDWR | O_CREAT, 0, "sub/new.db-wal"},
	{"dangling_link_exclusive", dangling_link, O_RDWR | O_CREAT | O_EXCL, EEXIST},
	{"empty_name", empty_name, O_RDWR | O_CREAT, ENOENT},
	{"empty_last_component", empty_last_component, O_RDWR | O_CREAT, ENOENT},
	{"path_of_path_max", longest_path, O_RDWR | O_CREAT, 0},
	{"path_past_sqlite_limit", path_past_sqlite_limit, O_RDWR | O_CREAT, 0},
	{"name_too_long", name_too_long, O_RDWR | O_CREAT, ENAMETOOLONG},
	{"mode_0", open_directory, O_RDWR | O_CREAT, EACCES, nullptr, true, 0},
	{"umask_0777", open_directory, O_RDWR | O_CREAT, EACCES, nullptr, true, 0644, 0777},
	{"read_only_create_mode_0444", open_directory, O_RDONLY | O_CREAT, 0, nullptr, true, 0444},
	{"read_only_create_mode_0444_as_root", open_directory, O_RDONLY | O_CREAT, 0, nullptr, false, 0444},
	{"write_search_only_directory", write_search_only_directory, O_RDWR | O_CREAT, 0, nullptr, true},
	{"writable_file_in_closed_directory", writable_file_in_closed_directory, O_RDWR, EACCES, nullptr, true},
	{"readable_file_in_closed_directory", writable_file_in_closed_directory, O_RDONLY, 0, nullptr, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, ReliabilityHostileOpen, testing::ValuesIn(hostile_opens),
	[](const testing::TestParamInfo<HostileOpen> &info) { return std::string(info.param.name); });

// Runs body in count children let go at once; returns each one's exit
// status, or -1 for one that did not exit.
std::vector<int> at_once(int count, const std::function<int(int)> &body)
{
	int gate[2];
	if (pipe(gate) != 0)
		return {};
	std::vector<pid_t> children;
	for (int i = 0; i < count; i++) {
		pid_t pid = fork();
		if (pid == 0) {
			close(gate[1]);
			char c;
			(void)!read(gate[0], &c, 1);
			alarm(30);
			_exit(body(i));
		}
		children.push_back(pid);
	}
	close(gate[0]);
	close(gate[1]);
	std::vector<int> statuses;
	for (pid_t pid : children) {
		int status = 0;
		statuses.push_back(
			pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1);
	}
	return statuses;
}

// The records process p of a race stores, each under a key of its own.
Records own_records(int p, int records)
{
	Records own;
	for (int i = 0; i < records; i++)
		own["p" + std::to_string(p) + "-" + std::to_string(i)] =
			tagged_bytes(static_cast<uint64_t>(p), 50 + static_cast<size_t>(i));
	return own;
}

// Stores process p's records: 0, or 2 when a store failed.
int store_own_records(DBM *db, int p, int records)
{
	for (const auto &[key, data] : own_records(p, records))
		if (dbm_store(db, as_datum(key), as_datum(data), DBM_INSERT) != 0)
			return 2;
	return 0;
}

// Expects every process of the round to have exited 0 (100 + errno for
// a failed open); returns what they stored together.
Records expect_all_stored(const std::vector<int> &statuses, int records, int round)
{
	Records expected;
	for (size_t p = 0; p < statuses.size(); p++) {
		EXPECT_EQ(statuses[p], 0)
			<< "process " << p << " of round " << round << " (100 + errno: an open failed)";
		expected.merge(own_records(static_cast<int>(p), records));
	}
	return expected;
}

// Half the processes create the database, half open it without O_CREAT,
// trying again while it does not exist yet; each then stores records of
// its own.  Every open works, and every record is there.
TEST(ReliabilityHostileOpen, ProcessesRacingToCreateADatabaseAllOpenItAndLoseNothing)
{
	constexpr int processes = 8, records = 25;
	for (int round = 0; round < 6; round++) {
		TempDir dir;
		std::string file = dir / "race";
		std::vector<int> statuses = at_once(processes, [&](int p) {
			int flags = p % 2 == 0 ? O_RDWR | O_CREAT : O_RDWR;
			DbmHandle db;
			// Up to 5 s for the creators to put the database in place.
			for (int tries = 0; db == nullptr && tries < 5000; tries++) {
				errno = 0;
				db = open_dbm(file, flags);
				if (db == nullptr && (errno != ENOENT || (flags & O_CREAT)))
					return 100 + errno;
				if (db == nullptr)
					usleep(1000);
			}
			if (db == nullptr)
				return 1;
			return store_own_records(db.get(), p, records);
		});
		Records expected = expect_all_stored(statuses, records, round);
		EXPECT_EQ(first_difference(read_all(file, O_RDONLY).value_or(Records{}), expected), "")
			<< "round " << round;
		std::error_code ignored;
		for (const auto &entry : fs::directory_iterator(dir.path(), ignored))
			EXPECT_EQ(entry.path().filename().string().rfind("race.db", 0), 0u)
				<< entry.path() << " left behind";
	}
}

// An earlier database removed by its name alone left its log beside the
// name, holding 200 records; processes then create the database at once
// and store records of their own.  The database holds theirs and none of
// the log's, however their creations and first opens interleave.
TEST(ReliabilityHostileOpen, ProcessesCreatingBesideAnEarlierDatabasesLogGetOnlyTheirOwnRecords)
{
	constexpr int processes = 6, records = 20;
	for (int round = 0; round < 4; round++) {
		TempDir dir;
		std::string file = dir / "race";
		{
			DbmHandle old = open_dbm(file);
			ASSERT_NE(old, nullptr);
			for (int i = 0; i < 200; i++)
				ASSERT_EQ(dbm_store(old.get(), as_datum("old" + std::to_string(i)), as_datum("o"),
						  DBM_INSERT),
					0);
			std::string log = read_file(file + ".db-wal");
			old.reset();
			for (const char *suffix : {".db", ".db-wal", ".db-shm"})
				fs::remove(file + suffix);
			write_file(file + ".db-wal", log);
		}
		std::vector<int> statuses = at_once(processes, [&](int p) {
			errno = 0;
			DbmHandle db = open_dbm(file, O_RDWR | O_CREAT);
			if (db == nullptr)
				return 100 + errno;
			return store_own_records(db.get(), p, records);
		});
		Records expected = expect_all_stored(statuses, records, round);
		EXPECT_EQ(first_difference(read_all(file, O_RDONLY).value_or(Records{}), expected), "")
			<< "round " << round;
		DbmHandle db = open_dbm(file, O_RDONLY);
		ASSERT_NE(db, nullptr);
		EXPECT_EQ(db_check(db.get()), 0) << "round " << round;
	}
}

// Processes replacing one foreign file with O_TRUNC at the same time: all
// opens work and the result is a sound database holding the records of
// at least the last replacer, each of them whole.
TEST(ReliabilityHostileOpen, ProcessesTruncatingAForeignFileAtOnceLeaveASoundDatabase)
{
	constexpr int processes = 6, records = 20;
	for (int round = 0; round < 4; round++) {
		TempDir dir;
		std::string file = dir / "foreign";
		write_file(file + ".db", "not a database of anyone's\n");
		std::vector<int> statuses = at_once(processes, [&](int p) {
			errno = 0;
			DbmHandle db = open_dbm(file, O_RDWR | O_TRUNC);
			if (db == nullptr)
				return 100 + errno;
			for (int i = 0; i < records; i++) {
				std::string key = "p" + std::to_string(p) + "-" + std::to_string(i);
				if (dbm_store(db.get(), as_datum(key),
					    as_datum(tagged_bytes(static_cast<uint64_t>(p), 50)), DBM_INSERT) != 0)
					return 2;
			}
			return 0;
		});
		for (int p = 0; p < processes; p++)
			EXPECT_EQ(statuses[static_cast<size_t>(p)], 0) << "process " << p << " of round " << round;
		std::optional<Records> found = read_all(file, O_RDONLY);
		ASSERT_TRUE(found.has_value()) << "round " << round;
		std::map<std::string, int> per_process;
		for (const auto &[key, data] : *found) {
			std::string p = key.substr(1, key.find('-') - 1);
			EXPECT_EQ(data, tagged_bytes(std::stoull(p), 50)) << key;
			per_process[p]++;
		}
		bool one_whole = false;
		for (const auto &[p, count] : per_process)
			one_whole = one_whole || count == records;
		EXPECT_TRUE(one_whole) << "round " << round << ": no process has all its records";
	}
}

// A foreign SQLite database another process has open, its last commits
// still in its log: O_TRUNC waits for it and, while it stays open, fails
// busy, leaving the file, its log and the other process's rows alone.
TEST(ReliabilityHostileOpen, TruncateLeavesAForeignDatabaseInUseAlone)
{
	TempDir dir;
	std::string file = dir / "foreign";
	int ready[2], done[2];
	ASSERT_EQ(pipe(ready), 0);
	ASSERT_EQ(pipe(done), 0);
	pid_t pid = fork();
	if (pid == 0) {
		alarm(30);
		sqlite3 *conn = nullptr;
		sqlite3_open((file + ".db").c_str(), &conn);
		int rc = sqlite3_exec(conn,
			"PRAGMA journal_mode=WAL; CREATE TABLE t(x);"
			"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
			"INSERT INTO t SELECT i FROM n",
			nullptr, nullptr, nullptr);
		(void)!write(ready[1], "r", 1);
		char c;
		(void)!read(done[0], &c, 1);
		sqlite3_stmt *stmt = nullptr;
		sqlite3_prepare_v2(conn, "SELECT count(*) FROM t", -1, &stmt, nullptr);
		int rows = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : -1;
		sqlite3_finalize(stmt);
		sqlite3_close(conn);
		_exit(rc == SQLITE_OK && rows == 100 ? 0 : 1);
	}
	char c;
	ASSERT_EQ(read(ready[0], &c, 1), 1);
	std::string bytes = read_file(file + ".db"), log = read_file(file + ".db-wal");
	ASSERT_FALSE(log.empty()) << "the other process's commits are in its log";
	errno = 0;
	EXPECT_EQ(open_dbm(file, O_RDWR | O_TRUNC), nullptr);
	EXPECT_EQ(errno, EAGAIN);
	EXPECT_EQ(read_file(file + ".db"), bytes);
	EXPECT_EQ(read_file(file + ".db-wal"), log);
	ASSERT_EQ(write(done[1], "d", 1), 1);
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other process lost rows";
	DbmHandle db = open_dbm(file, O_RDWR | O_TRUNC);
	ASSERT_NE(db, nullptr) << "once the file is no longer in use, O_TRUNC replaces it";
	EXPECT_EQ(dbm_firstkey(db.get()).dptr, nullptr);
}

}  // namespace
