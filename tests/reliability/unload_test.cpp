// SPDX-License-Identifier: MIT
// A program that loads the library with dlopen, as a language runtime
// loads a module that links it, uses a handle so that the library's own
// thread starts, closes it and unloads the library, round after round.
// After the rounds the program goes on: it forks, and it opens a
// database through SQLite itself, which walks the list of file systems
// the library registered with it.  This program does not link the
// library; it finds it by the path the build gives it.
#include <ndbm.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include "bounded_child.h"

#include "../support/temp_dir.h"

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int rounds = 12;

struct Library {
	void *handle;
	DBM *(*open)(const char *, int, mode_t);
	void (*close)(DBM *);
	int (*store)(DBM *, datum, datum, int);
	datum (*fetch)(DBM *, datum);
};

template <class F>
bool find(void *handle, const char *name, F &f)
{
	f = reinterpret_cast<F>(dlsym(handle, name));
	return f != nullptr;
}

// One round: load, store, fetch twice (the second fetch keeps a read
// transaction that the library's thread ends), close, unload.
std::string one_round(const std::string &file)
{
	Library lib{};
	lib.handle = dlopen(NDBM_LIBRARY, RTLD_NOW | RTLD_LOCAL);
	if (lib.handle == nullptr)
		return std::string("dlopen: ") + dlerror();
	if (!find(lib.handle, "dbm_open", lib.open) || !find(lib.handle, "dbm_close", lib.close) ||
		!find(lib.handle, "__dbm_store13", lib.store) || !find(lib.handle, "__dbm_fetch13", lib.fetch))
		return "a call is missing from the library";
	char key[] = "key", value[] = "value";
	DBM *db = lib.open(file.c_str(), O_RDWR | O_CREAT, 0600);
	if (db == nullptr)
		return std::string("dbm_open: ") + std::strerror(errno);
	std::string problem;
	if (lib.store(db, datum{key, 3}, datum{value, 5}, DBM_REPLACE) != 0)
		problem = "dbm_store failed";
	for (int i = 0; i < 2 && problem.empty(); i++)
		if (datum d = lib.fetch(db, datum{key, 3}); d.dsize != 5 || std::memcmp(d.dptr, value, 5) != 0)
			problem = "dbm_fetch did not find the record";
	lib.close(db);
	// Unloaded at once, while the thread may be in a timed wait; then a
	// pause past that wait's end, before anything is loaded again.
	if (dlclose(lib.handle) != 0)
		problem = std::string("dlclose: ") + dlerror();
	usleep(150 * 1000);
	return problem;
}

// What the program does after the last round: calls that reach what the
// library left registered with the C library and with SQLite.
std::string after_the_rounds(const std::string &dir)
{
	pid_t pid = fork();
	if (pid == 0)
		_exit(0);
	int status = 0;
	if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
		return "a fork after the rounds failed";
	sqlite3 *conn = nullptr;
	int rc = sqlite3_open_v2(
		(dir + "/other.sqlite").c_str(), &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
	if (rc == SQLITE_OK)
		rc = sqlite3_exec(conn, "CREATE TABLE t(x)", nullptr, nullptr, nullptr);
	sqlite3_close(conn);
	return rc == SQLITE_OK ? "" : "SQLite cannot open a database after the rounds";
}

TEST(ReliabilityUnload, RoundsOfLoadUseAndUnloadLeaveTheProgramRunning)
{
	TempDir dir;
	std::string file = dir / "db";
	EXPECT_EQ(in_bounded_child([&] {
		for (int round = 0; round < rounds; round++)
			if (std::string problem = one_round(file); !problem.empty())
				return "round " + std::to_string(round) + ": " + problem;
		return after_the_rounds(dir.path());
	}),
		"");
}

}  // namespace
