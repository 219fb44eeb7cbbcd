// SPDX-License-Identifier: MIT
// A handle that crosses fork(): dead in the child, where every call on it
// fails with ESTALE and dbm_close frees it without touching the files,
// while the parent's handle, and its group, go on unharmed.  The child
// opens a handle of its own.  Children forked while the library's own
// thread is ending the parent's idle read transactions open, read and
// write the database, and none of them hangs: one forked at the very
// moment the thread is inside SQLite, holding its locks, and many forked
// at whatever moment.
#include "bounded_child.h"
#include "database_contents.h"
#include "run_config.h"
#include "sqlite_query.h"

#include "../test_support.h"

#include <ndbm/db.h>
#include <sqlite3.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sys/syscall.h>
#include <vector>

namespace {

struct StaleCall {
	const char *name;
	std::function<bool(DBM *)> failed;  // made on the inherited handle
};

const StaleCall stale_calls[] = {
	{"dbm_fetch", [](DBM *db) { return dbm_fetch(db, as_datum("base0")).dptr == nullptr; }},
	{"dbm_store", [](DBM *db) { return dbm_store(db, as_datum("child"), as_datum("x"), DBM_REPLACE) < 0; }},
	{"dbm_delete", [](DBM *db) { return dbm_delete(db, as_datum("base1")) < 0; }},
	{"dbm_firstkey", [](DBM *db) { return dbm_firstkey(db).dptr == nullptr; }},
	{"dbm_nextkey", [](DBM *db) { return dbm_nextkey(db).dptr == nullptr; }},
	{"dbm_dirfno", [](DBM *db) { return dbm_dirfno(db) < 0; }},
	{"sync", [](DBM *db) { return db->sync(db, 0) < 0; }},
	{"db_begin", [](DBM *db) { return db_begin(db) < 0; }},
	{"db_commit", [](DBM *db) { return db_commit(db) < 0; }},
	{"db_set_wait", [](DBM *db) { return db_set_wait(db, 10) < 0; }},
};

std::string in_child_after_fork(DBM *inherited, const std::string &file, const Records &committed, bool in_group)
{
	std::string problems;
	for (const StaleCall &call : stale_calls) {
		errno = 0;
		if (!call.failed(inherited) || errno != ESTALE)
			problems += std::string(call.name) + " on the inherited handle: errno " + std::strerror(errno) +
				"; ";
	}
	dbm_close(inherited);
	std::optional<Records> seen = read_all(file, O_RDONLY);
	if (!seen || *seen != committed)
		problems += "a handle of the child's own reads " +
			(seen ? first_difference(*seen, committed) : std::string("nothing: ") + std::strerror(errno)) +
			"; ";
	if (!in_group) {
		DbmHandle own = open_dbm(file, O_RDWR);
		if (own == nullptr || dbm_store(own.get(), as_datum("child"), as_datum("stored"), DBM_INSERT) != 0)
			problems += std::string("the child cannot store through its own handle: ") +
				std::strerror(errno) + "; ";
	}
	return problems;
}

using EngineCase = std::tuple<FileEngine, bool>;

class ReliabilityFork : public testing::TestWithParam<EngineCase> {};

TEST_P(ReliabilityFork, TheHandleIsDeadInTheChildAndTheParentsIsUnharmed)
{
	const bool in_group = std::get<1>(GetParam());
	const FileEngine &engine = std::get<0>(GetParam());
	TempDir dir;
	std::string file = engine.database(dir / "db");
	DbmHandle db = open_dbm(file);
	ASSERT_NE(db, nullptr);
	Records committed, expected;
	for (int i = 0; i < 20; i++)
		committed["base" + std::to_string(i)] = std::string(10 + i, 'b');
	for (const auto &[key, data] : committed)
		ASSERT_EQ(dbm_store(db.get(), as_datum(key), as_datum(data), DBM_REPLACE), 0);
	expected = committed;
	if (in_group) {
		ASSERT_EQ(db_begin(db.get()), 0);
	}
	for (int i = 0; i < 20; i++) {
		std::string key = "before-fork" + std::to_string(i);
		ASSERT_EQ(dbm_store(db.get(), as_datum(key), as_datum("parent"), DBM_REPLACE), 0);
		expected[key] = "parent";
		if (!in_group)
			committed[key] = "parent";
	}
	EXPECT_EQ(in_bounded_child([&] { return in_child_after_fork(db.get(), file, committed, in_group); }, 30), "");
	if (!in_group)
		expected["child"] = "stored";
	for (int i = 0; i < 20; i++) {
		std::string key = "after-fork" + std::to_string(i);
		ASSERT_EQ(dbm_store(db.get(), as_datum(key), as_datum("parent"), DBM_REPLACE), 0);
		expected[key] = "parent";
	}
	if (in_group) {
		ASSERT_EQ(db_commit(db.get()), 0);
	}
	EXPECT_EQ(first_difference(read_all(db.get()).value_or(Records{}), expected), "");
	db.reset();
	EXPECT_EQ(first_difference(read_all(file, O_RDONLY).value_or(Records{}), expected), "");
	if (std::string(engine.prefix).empty()) {
		EXPECT_EQ(first_value(dir / "db.db", "PRAGMA integrity_check"), "ok");
	} else {
		DbmHandle checked = open_dbm(file, O_RDONLY);
		ASSERT_NE(checked, nullptr);
		EXPECT_EQ(db_check(checked.get()), 0) << std::strerror(errno);
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, ReliabilityFork, testing::Combine(testing::ValuesIn(file_engines()), testing::Bool()),
	[](const testing::TestParamInfo<EngineCase> &info) {
		return std::string(std::get<0>(info.param).name) +
			(std::get<1>(info.param) ? "_inside_a_group" : "_outside_a_group");
	});

// What a child forked beside the thread does: open the database, fetch,
// store, close, exit 0; a step that fails exits with its number.  A
// child still running after seconds is killed by its alarm.
[[noreturn]] void child_uses_its_own_handle(const std::string &file, int number, unsigned seconds)
{
	alarm(seconds);
	DBM *db = dbm_open(file.c_str(), O_RDWR, 0);
	if (db == nullptr)
		_exit(1);
	if (dbm_fetch(db, as_datum("base0")).dptr == nullptr)
		_exit(2);
	std::string key = "child" + std::to_string(number % 64);
	if (dbm_store(db, as_datum(key), as_datum("stored"), DBM_REPLACE) != 0)
		_exit(3);
	dbm_close(db);
	_exit(0);
}

// The moment to fork at: the library's thread inside SQLite, releasing a
// lock of the database file while it holds SQLite's own lock of that
// file.  SQLite's unix file system lets a program replace the fcntl it
// calls; the replacement holds the thread there until the fork is done,
// or until the fork has begun and waits for the thread itself.
struct ForkMoment {
	pid_t parent = 0;
	sqlite3_syscall_ptr real_fcntl = nullptr;
	std::mutex lock;
	std::condition_variable changed;
	bool armed = false;  // the next unlock by another thread is the moment
	bool thread_held = false;
	bool fork_begun = false;
	bool fork_done = false;
};
ForkMoment moment;

int fcntl_with_moment(int fd, int op, ...)
{
	va_list args;
	va_start(args, op);
	void *arg = va_arg(args, void *);
	va_end(args);
	auto real = reinterpret_cast<int (*)(int, int, ...)>(moment.real_fcntl);
	bool unlock = op == F_SETLK && static_cast<struct flock *>(arg)->l_type == F_UNLCK;
	if (!unlock || getpid() != moment.parent || syscall(SYS_gettid) == moment.parent)
		return real(fd, op, arg);
	std::unique_lock<std::mutex> guard(moment.lock);
	if (moment.armed) {
		moment.armed = false;
		moment.thread_held = true;
		moment.changed.notify_all();
		// A fork that waits for this thread to leave SQLite begins and
		// then waits: the thread goes on a little after it began.
		auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
		moment.changed.wait_until(guard, deadline, [] { return moment.fork_done || moment.fork_begun; });
		moment.changed.wait_for(guard, std::chrono::milliseconds(50), [] { return moment.fork_done; });
	}
	return real(fd, op, arg);
}

void fork_begins() noexcept
{
	if (getpid() != moment.parent)
		return;
	std::lock_guard<std::mutex> guard(moment.lock);
	moment.fork_begun = true;
	moment.changed.notify_all();
}

// SQLite's fcntl replaced for the life of a test.
class FcntlReplaced {
public:
	FcntlReplaced() : vfs_(sqlite3_vfs_find("unix"))
	{
		static std::once_flag once;
		std::call_once(once, [] { pthread_atfork(fork_begins, nullptr, nullptr); });
		moment.parent = getpid();
		moment.real_fcntl = vfs_->xGetSystemCall(vfs_, "fcntl");
		ok_ = vfs_->xSetSystemCall(vfs_, "fcntl", reinterpret_cast<sqlite3_syscall_ptr>(fcntl_with_moment)) ==
			SQLITE_OK;
	}
	FcntlReplaced(const FcntlReplaced &) = delete;
	FcntlReplaced &operator=(const FcntlReplaced &) = delete;
	~FcntlReplaced()
	{
		vfs_->xSetSystemCall(vfs_, "fcntl", moment.real_fcntl);
		moment.parent = 0;
	}
	bool ok() const noexcept { return ok_; }

private:
	sqlite3_vfs *vfs_;
	bool ok_ = false;
};

TEST(ReliabilityForkBesideTheThread, AChildForkedWhileTheThreadIsInsideSqliteOpensAndStores)
{
	TempDir dir;
	std::string file = dir / "db";
	{
		DbmHandle db = open_dbm(file);
		ASSERT_NE(db, nullptr);
		ASSERT_EQ(dbm_store(db.get(), as_datum("base0"), as_datum("b"), DBM_REPLACE), 0);
	}
	FcntlReplaced replaced;
	ASSERT_TRUE(replaced.ok());
	DbmHandle reader = open_dbm(file, O_RDONLY);
	ASSERT_NE(reader, nullptr);
	for (int round = 0; round < 5; round++) {
		{
			std::lock_guard<std::mutex> guard(moment.lock);
			moment.armed = true;
			moment.thread_held = moment.fork_begun = moment.fork_done = false;
		}
		// The read transaction this fetch leaves open is ended by the
		// thread once it has been idle for a while.
		ASSERT_NE(dbm_fetch(reader.get(), as_datum("base0")).dptr, nullptr);
		{
			std::unique_lock<std::mutex> guard(moment.lock);
			ASSERT_TRUE(moment.changed.wait_for(guard, std::chrono::seconds(10), [] {
				return moment.thread_held;
			})) << "the thread never ended the idle read transaction";
		}
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0)
			child_uses_its_own_handle(file, round, 10);
		{
			std::lock_guard<std::mutex> guard(moment.lock);
			moment.fork_done = true;
			moment.changed.notify_all();
		}
		int status = 0;
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		ASSERT_FALSE(WIFSIGNALED(status))
			<< "round " << round << ": the child "
			<< (WTERMSIG(status) == SIGALRM ? "hung" : strsignal(WTERMSIG(status)));
		ASSERT_EQ(WEXITSTATUS(status), 0)
			<< "round " << round << ": the child failed at step " << WEXITSTATUS(status);
	}
}

constexpr long forks_in_ci = under_address_sanitizer ? 250 : 1000;

// The parent keeps many handles whose read transactions go idle at
// different moments, so that the library's thread is often ending one
// when a child is forked.  Only the parent's main thread calls the
// library: a fork while a thread of the program's own is inside a call
// is the program's concern, not the library's.
TEST(ReliabilityForkBesideTheThread, EveryChildOpensFetchesStoresAndExits)
{
	const long children = count_from_env("NDBM_FORKS", forks_in_ci);
	constexpr unsigned child_seconds = 20;
	constexpr size_t readers = 100;
	TempDir dir;
	std::string file = dir / "db";
	{
		DbmHandle db = open_dbm(file);
		ASSERT_NE(db, nullptr);
		for (int i = 0; i < 100; i++)
			ASSERT_EQ(dbm_store(db.get(), as_datum("base" + std::to_string(i)), as_datum("b"), DBM_REPLACE),
				0);
	}
	std::vector<DbmHandle> handles;
	for (size_t i = 0; i < readers; i++) {
		handles.push_back(open_dbm(file, O_RDONLY));
		ASSERT_NE(handles.back(), nullptr);
	}
	std::map<std::string, long> endings;
	auto start = std::chrono::steady_clock::now();
	for (long child = 0; child < children; child++) {
		for (size_t i = 0; i < 4; i++)
			ASSERT_NE(dbm_fetch(handles[static_cast<size_t>(child * 4) % readers + i].get(),
					  as_datum("base1"))
					  .dptr,
				nullptr);
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0)
			child_uses_its_own_handle(file, static_cast<int>(child), child_seconds);
		int status = 0;
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		if (WIFSIGNALED(status))
			endings[WTERMSIG(status) == SIGALRM ? "hung" : strsignal(WTERMSIG(status))]++;
		else if (WEXITSTATUS(status) != 0)
			endings["failed at step " + std::to_string(WEXITSTATUS(status))]++;
	}
	double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	RecordProperty("children", static_cast<int>(children));
	RecordProperty("seconds", std::to_string(seconds));
	EXPECT_TRUE(endings.empty()) << [&] {
		std::string text;
		for (const auto &[how, count] : endings)
			text += std::to_string(count) + " children " + how + "; ";
		return text;
	}() << "of " << children;
}

}  // namespace
