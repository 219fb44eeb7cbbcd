// SPDX-License-Identifier: MIT
// No descriptor the library opens reaches a program its caller runs:
// with handles of every engine open and used, a child started by
// fork and exec, and one started by popen, are handed nothing but
// standard input, output and error.
#include "engines_under_test.h"

#include "../support/file_bytes.h"
#include "../test_support.h"

#include <ndbm/db.h>
#include <ndbm.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// What list_descriptors writes when run by fork and exec: a line for
// each descriptor it was handed past the first three.
std::string descriptors_of_exec()
{
	int out[2];
	if (pipe2(out, O_CLOEXEC) != 0)
		throw std::runtime_error("pipe failed");
	pid_t pid = fork();
	if (pid < 0)
		throw std::runtime_error("fork failed");
	if (pid == 0) {
		if (dup2(out[1], STDOUT_FILENO) < 0)
			_exit(127);
		execl(LIST_DESCRIPTORS_PATH, LIST_DESCRIPTORS_PATH, static_cast<char *>(nullptr));
		_exit(127);
	}
	close(out[1]);
	std::string listed = read_until_closed(out[0]);
	close(out[0]);
	int status = 0;
	waitpid(pid, &status, 0);
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
		throw std::runtime_error("list_descriptors failed");
	return listed;
}

std::string descriptors_of_popen()
{
	std::unique_ptr<FILE, int (*)(FILE *)> child(popen(LIST_DESCRIPTORS_PATH, "r"), pclose);
	if (!child)
		throw std::runtime_error("popen failed");
	std::string listed;
	char chunk[4096];
	size_t got;
	while ((got = fread(chunk, 1, sizeof chunk, child.get())) > 0)
		listed.append(chunk, got);
	return listed;
}

// Uses the handle as a program does, so that each engine has opened
// what it keeps open between calls: its files, its log and index, its
// lock file, its connections.
void use(DBM *db)
{
	for (int i = 0; i < 20; i++) {
		std::string key = "key" + std::to_string(i);
		ASSERT_EQ(dbm_store(db, as_datum(key), as_datum("data"), DBM_REPLACE), 0);
	}
	ASSERT_EQ(as_string(dbm_fetch(db, as_datum("key3"))), "data");
	ASSERT_NE(dbm_firstkey(db).dptr, nullptr);
}

// The descriptors this process was started with, a harness's, are not
// the library's: marked close-on-exec, they stay out of the listing.
void close_inherited_on_exec()
{
	for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
		int fd = std::stoi(entry.path().filename().string());
		int flags = fcntl(fd, F_GETFD);
		if (fd > STDERR_FILENO && flags >= 0)
			fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
	}
}

TEST(Descriptors, NoneReachesAProgramTheCallerRuns)
{
	close_inherited_on_exec();
	ASSERT_EQ(descriptors_of_exec(), "");
	std::vector<std::unique_ptr<TempDir>> dirs;
	std::vector<DbmHandle> handles;
	for (const EngineUnderTest &engine : engines_under_test()) {
		SCOPED_TRACE(engine.name);
		const TempDir &dir = *dirs.emplace_back(std::make_unique<TempDir>());
		std::string name = engine.database_name(dir);
		DbmHandle writer = open_dbm(name);
		ASSERT_NE(writer, nullptr);
		use(writer.get());
		DbmHandle reader = open_dbm(name, O_RDONLY);
		ASSERT_NE(reader, nullptr);
		ASSERT_NE(dbm_firstkey(reader.get()).dptr, nullptr);
		handles.push_back(std::move(writer));
		handles.push_back(std::move(reader));
		DB *staged = db_open_staged(engine.database_name(dir).append("-staged").c_str(), 0644);
		ASSERT_NE(staged, nullptr);
		handles.emplace_back(staged);
	}
	EXPECT_EQ(descriptors_of_exec(), "");
	EXPECT_EQ(descriptors_of_popen(), "");
}

}  // namespace
