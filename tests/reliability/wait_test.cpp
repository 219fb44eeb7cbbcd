// SPDX-License-Identifier: MIT
// Waiting for other processes.  A writer waits for another writer's lock
// until its deadline on the monotonic clock, however many signals cut its
// sleeps short; readers never wait for a writer's commits, checkpoints or
// close; and a database whose log cannot be used is refused at open
// rather than left to block readers.
#include "bounded_child.h"
#include "database_contents.h"
#include "records.h"
#include "sqlite_query.h"

#include "../test_support.h"

#include <ndbm/db.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <csignal>
#include <cstring>
#include <iostream>
#include <sys/time.h>
#include <sys/wait.h>

namespace {

using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point start)
{
	return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// A process that holds the database's write lock for hold_ms, then
// commits and exits; the constructor returns once it holds the lock.
class LockHolder {
public:
	LockHolder(const std::string &file, unsigned hold_ms)
	{
		int fds[2];
		if (pipe(fds) != 0)
			return;
		pid_ = fork();
		if (pid_ == 0) {
			close(fds[0]);
			DBM *db = dbm_open(file.c_str(), O_RDWR, 0);
			char held = db != nullptr && db_begin(db) == 0 ? 'y' : 'n';
			if (write(fds[1], &held, 1) != 1)
				_exit(1);
			usleep(hold_ms * 1000);
			db_commit(db);
			dbm_close(db);
			_exit(0);
		}
		close(fds[1]);
		char held = 'n';
		holding_ = pid_ > 0 && read(fds[0], &held, 1) == 1 && held == 'y';
		close(fds[0]);
	}
	LockHolder(const LockHolder &) = delete;
	LockHolder &operator=(const LockHolder &) = delete;
	~LockHolder()
	{
		if (pid_ > 0)
			waitpid(pid_, nullptr, 0);
	}
	bool holding() const { return holding_; }

private:
	pid_t pid_ = -1;
	bool holding_ = false;
};

void on_alarm(int) {}

// SIGALRM every millisecond, without SA_RESTART: every sleep and every
// slow system call of the process is cut short.
bool start_signal_storm()
{
	struct sigaction action {};
	action.sa_handler = on_alarm;
	sigemptyset(&action.sa_mask);
	action.sa_flags = 0;
	itimerval every_ms{{0, 1000}, {0, 1000}};
	return sigaction(SIGALRM, &action, nullptr) == 0 && setitimer(ITIMER_REAL, &every_ms, nullptr) == 0;
}

struct WaitCase {
	const char *name;
	unsigned hold_ms;        // how long the other process holds the lock
	int wait_ms;             // the waiter's wait, or -1 for the default
	bool stored;             // whether the store gets the lock in time
	long least_ms, most_ms;  // bounds of the time the store takes
};

void PrintTo(const WaitCase &c, std::ostream *os)
{
	*os << c.name;
}

class ReliabilityWait : public testing::TestWithParam<WaitCase> {};

TEST_P(ReliabilityWait, TheWaitForAWriterEndsAtItsDeadlineWhateverTheSignals)
{
	const WaitCase &c = GetParam();
	TempDir dir;
	std::string file = dir / "db";
	ASSERT_NE(open_dbm(file), nullptr);
	EXPECT_EQ(in_bounded_child(
			  [&]() -> std::string {
				  DbmHandle db = open_dbm(file, O_RDWR);
				  if (db == nullptr)
					  return std::string("dbm_open failed: ") + std::strerror(errno);
				  LockHolder holder(file, c.hold_ms);
				  if (!holder.holding())
					  return "the other process did not get the lock";
				  if (c.wait_ms >= 0 && db_set_wait(db.get(), static_cast<unsigned>(c.wait_ms)) != 0)
					  return "db_set_wait failed";
				  if (!start_signal_storm())
					  return "no timer";
				  auto start = Clock::now();
				  errno = 0;
				  int status = dbm_store(db.get(), as_datum("k"), as_datum("v"), DBM_REPLACE);
				  int err = errno;
				  long took = ms_since(start);
				  itimerval off{};
				  setitimer(ITIMER_REAL, &off, nullptr);
				  std::string how = " after " + std::to_string(took) + " ms";
				  if (c.stored && status != 0)
					  return "the store failed with " + std::string(std::strerror(err)) + how;
				  if (!c.stored && (status == 0 || err != EAGAIN))
					  return "the store returned " + std::to_string(status) + " with " +
						  std::strerror(err) + how;
				  if (took < c.least_ms || took > c.most_ms)
					  return "the store took" + how;
				  return std::string();
			  },
			  30),
		"");
}

const WaitCase wait_cases[] = {
	{"the_default_wait_outlasts_a_lock_held_a_second", 1000, -1, true, 900, 4500},
	{"a_wait_of_300_ms_fails_after_300_ms", 1000, 300, false, 290, 900},
	{"a_wait_of_0_does_not_wait", 1000, 0, false, 0, 900},
};

INSTANTIATE_TEST_SUITE_P(Cases, ReliabilityWait, testing::ValuesIn(wait_cases),
	[](const testing::TestParamInfo<WaitCase> &info) { return std::string(info.param.name); });

TEST(ReliabilityWait, OnlyHandlesOfThisLibraryTakeAWait)
{
	DB other{};
	errno = 0;
	EXPECT_EQ(db_set_wait(&other, 100), -1);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(db_set_wait(nullptr, 100), -1);
}

// Readers that do not wait at all (a wait of 0) read, open and close
// again and again while a writer commits large groups, checkpoints and
// closes: no call of theirs fails.
TEST(ReliabilityWait, ReadersNeverWaitForAWritersCommitsCheckpointsOrClose)
{
	constexpr int rounds = 6, group_records = 3000, readers = 2;
	TempDir dir;
	std::string file = dir / "db";
	{
		DbmHandle db = open_dbm(file);
		ASSERT_NE(db, nullptr);
		for (int i = 0; i < 50; i++)
			ASSERT_EQ(dbm_store(db.get(), as_datum("fixed" + std::to_string(i)), as_datum("data"),
					  DBM_REPLACE),
				0);
	}
	std::string done = dir / "done";
	pid_t writer = fork();
	if (writer == 0) {
		for (int round = 0; round < rounds; round++) {
			DBM *db = dbm_open(file.c_str(), O_RDWR, 0);
			if (db == nullptr || db_begin(db) != 0)
				_exit(1);
			for (int i = 0; i < group_records; i++)
				dbm_store(db, as_datum("w" + std::to_string(i)), as_datum(tagged_bytes(round, 1000)),
					DBM_REPLACE);
			if (db_commit(db) != 0)
				_exit(1);
			dbm_close(db);
		}
		write_file(done, "");
		_exit(0);
	}
	std::vector<std::string> reports(readers);
	std::vector<pid_t> pids;
	std::string reports_base = dir / "reader";
	for (int r = 0; r < readers; r++) {
		pid_t pid = fork();
		if (pid == 0) {
			std::string problem;
			long opens = 0;
			auto start = Clock::now();
			while (problem.empty() && ms_since(start) < 20000 && !std::filesystem::exists(done)) {
				DbmHandle db = open_dbm(file, O_RDONLY);
				opens++;
				if (db == nullptr) {
					problem = std::string("dbm_open failed: ") + std::strerror(errno);
					break;
				}
				db_set_wait(db.get(), 0);
				for (int i = 0; i < 50 && problem.empty(); i++)
					if (as_string(dbm_fetch(db.get(), as_datum("fixed" + std::to_string(i)))) !=
						"data")
						problem = std::string("a fetch failed: ") + std::strerror(errno);
				int keys = 0;
				for (datum k = dbm_firstkey(db.get()); k.dptr != nullptr && keys < 300;
					k = dbm_nextkey(db.get()))
					keys++;
				if (problem.empty() && dbm_error(db.get()))
					problem = std::string("a walk failed: ") + std::strerror(errno);
			}
			write_file(reports_base + std::to_string(r),
				problem.empty() ? "opens " + std::to_string(opens) : problem);
			_exit(0);
		}
		pids.push_back(pid);
	}
	int status = 0;
	waitpid(writer, &status, 0);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer failed";
	EXPECT_EQ(first_value(file + ".db", "PRAGMA journal_mode"), "wal")
		<< "the closed database is left in the mode readers need no lock in";
	for (int r = 0; r < readers; r++) {
		waitpid(pids[static_cast<size_t>(r)], nullptr, 0);
		std::string report = read_file(reports_base + std::to_string(r));
		EXPECT_EQ(report.rfind("opens ", 0), 0u) << "reader " << r << ": " << report;
		std::cout << "[ figures  ] reader " << r << ": " << report << " while the writer committed " << rounds
			  << " groups of " << group_records << " stores and closed\n";
	}
}

// A file in rollback-journal mode that another process keeps reading: the
// log cannot be switched on, and the open fails rather than give a
// handle whose writes would make readers wait.
TEST(ReliabilityWait, AnOpenThatCannotUseTheLogFailsCleanly)
{
	TempDir dir;
	std::string file = dir / "db", path = file + ".db";
	sqlite3 *conn = nullptr;
	ASSERT_EQ(sqlite3_open(path.c_str(), &conn), SQLITE_OK);
	ASSERT_EQ(sqlite3_exec(conn,
			  "CREATE TABLE records(key BLOB PRIMARY KEY NOT NULL, data BLOB NOT NULL) WITHOUT ROWID;"
			  "CREATE TABLE large_data(id INTEGER PRIMARY KEY, data BLOB NOT NULL);"
			  "PRAGMA application_id=1852072557; PRAGMA user_version=2;"
			  "INSERT INTO records VALUES(x'6b', x'76');",
			  nullptr, nullptr, nullptr),
		SQLITE_OK);
	ASSERT_EQ(sqlite3_exec(conn, "BEGIN; SELECT count(*) FROM records;", nullptr, nullptr, nullptr), SQLITE_OK);
	EXPECT_EQ(in_bounded_child(
			  [&]() -> std::string {
				  errno = 0;
				  DbmHandle db = open_dbm(file, O_RDWR);
				  if (db != nullptr)
					  return "dbm_open gave a handle";
				  return errno == EAGAIN ? ""
							 : std::string("dbm_open failed with ") + std::strerror(errno);
			  },
			  30),
		"");
	sqlite3_exec(conn, "COMMIT", nullptr, nullptr, nullptr);
	sqlite3_close(conn);
	DbmHandle db = open_dbm(file, O_RDWR);
	ASSERT_NE(db, nullptr);
	EXPECT_EQ(as_string(dbm_fetch(db.get(), as_datum("k"))), "v");
}

}  // namespace
