// SPDX-License-Identifier: MIT
// One database shared by processes and threads.
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <set>
#include <thread>
#include <vector>

namespace {

// Checks that one database stays whole while several processes or threads work on it at once.
// Writers store keys under prefixes of their own, and a value is computed from its key, so a
// reader can check whatever record it meets without knowing who wrote it. Workers report through
// an exit status or a shared failure count, and the test waits for them before it reads the final
// contents.
std::string key_of(const std::string &prefix, int i)
{
	return prefix + std::to_string(i);
}

// The padding depends on the key's length: "a1" has 2 characters, so 2 * 7 % 300 = 14 dots follow
// it and the value is 16 bytes long.
std::string data_of(const std::string &key)
{
	return key + std::string(key.size() * 7 % 300, '.');
}

// Stores key_of(prefix, 0..count-1), retrying a few times a store that
// found the database busy (EAGAIN, after the handle's lock wait).
// Returns the number of stores that failed.
int store_all(DBM *db, const std::string &prefix, int count)
{
	constexpr int most_tries = 3;
	int failures = 0;
	for (int i = 0; i < count; i++) {
		std::string key = key_of(prefix, i), data = data_of(key);
		int status = -1;
		for (int tries = 0; tries < most_tries && status < 0; tries++) {
			status = dbm_store(db, as_datum(key), as_datum(data), DBM_REPLACE);
			// errno is read before another call can change it. An error other than EAGAIN ends the
			// tries at once and counts as one failure.
			if (status < 0 && errno != EAGAIN)
				break;
			dbm_clearerr(db);
		}
		failures += status != 0;
	}
	return failures;
}

TEST(NdbmSharing, TwoProcessesWriteOneDatabase)
{
	TempDir dir;
	std::string file = dir / "db";
	ASSERT_NE(open_dbm(file), nullptr);
	const int count = 400;
	std::vector<pid_t> writers;
	for (const char *prefix : {"a", "b"}) {
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		// The child leaves through _exit on each path, so it neither destroys its copies of the
		// test's objects nor runs on into the rest of the test. Status 10 means the open failed,
		// 11 that a store did.
		if (pid == 0) {
			DBM *db = dbm_open(file.c_str(), O_RDWR, 0);
			if (db == nullptr)
				_exit(10);
			int failures = store_all(db, prefix, count);
			dbm_close(db);
			_exit(failures == 0 ? 0 : 11);
		}
		writers.push_back(pid);
	}
	{
		DbmHandle reader = open_dbm(file, O_RDONLY);
		ASSERT_NE(reader, nullptr);
		// The writers may still be running, so the number of keys is not checked here, only that a
		// key's value matches it.
		for (int pass = 0; pass < 20; pass++)
			for (datum k = dbm_firstkey(reader.get()); k.dptr != nullptr; k = dbm_nextkey(reader.get()))
				ASSERT_EQ(as_string(dbm_fetch(reader.get(), k)), data_of(as_string(k)));
	}
	for (pid_t pid : writers) {
		int status = 0;
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
	}
	DbmHandle db = open_dbm(file, O_RDONLY);
	ASSERT_NE(db, nullptr);
	for (const char *prefix : {"a", "b"})
		for (int i = 0; i < count; i++) {
			std::string key = key_of(prefix, i);
			EXPECT_EQ(as_string(dbm_fetch(db.get(), as_datum(key))), data_of(key));
		}
}

TEST(NdbmSharing, ThreadsWithTheirOwnHandlesWhileOthersOpenAndClose)
{
	TempDir dir;
	std::string file = dir / "db";
	ASSERT_NE(open_dbm(file), nullptr);
	const int count = 300;
	std::atomic<int> failures{0};
	std::vector<std::thread> threads;
	for (const char *prefix : {"a", "b", "c"})
		threads.emplace_back([&, prefix] {
			DbmHandle db = open_dbm(file, O_RDWR);
			failures += db == nullptr ? 1 : store_all(db.get(), prefix, count);
		});
	threads.emplace_back([&] {
		for (int i = 0; i < 50; i++) {
			DbmHandle db = open_dbm(file, i % 2 ? O_RDONLY : O_RDWR);
			if (db == nullptr) {
				failures++;
				continue;
			}
			dbm_fetch(db.get(), as_datum("a1"));
		}
	});
	for (std::thread &t : threads)
		t.join();
	EXPECT_EQ(failures.load(), 0);
	DbmHandle db = open_dbm(file, O_RDONLY);
	ASSERT_NE(db, nullptr);
	int walked = 0;
	for (datum k = dbm_firstkey(db.get()); k.dptr != nullptr; k = dbm_nextkey(db.get())) {
		EXPECT_EQ(as_string(dbm_fetch(db.get(), k)), data_of(as_string(k)));
		walked++;
	}
	// Three prefixes of 300 keys make 900; a key lost or met twice would change the count.
	EXPECT_EQ(walked, 3 * count);
}

}  // namespace
