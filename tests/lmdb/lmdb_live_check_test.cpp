// SPDX-License-Identifier: MIT
// The check of a file while another process commits to it: db_check, and
// the check an open makes of a file its group may write, read pages that
// the commits meanwhile reuse, and never take that for damage.
#include "lmdb_test_files.h"
#include "../reliability/choices.h"
#include "../reliability/records.h"
#include "../support/dbm_handle.h"
#include "../support/temp_dir.h"

#include <ndbm/db.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int live_records = 100000;
constexpr auto live_time = std::chrono::milliseconds(1500);

std::string live_key(uint64_t i)
{
	return "live " + std::to_string(i);
}

// Replaces records one commit each until the time is up; exits 0, or 1
// when a store failed.
[[noreturn]] void commit_until(const std::string &name, Clock::time_point end)
{
	DbmHandle db = open_dbm(name, O_RDWR);
	RandomChoices choices(7);
	bool ok = db != nullptr;
	for (uint64_t round = 0; ok && Clock::now() < end; round++)
		ok = dbm_store(db.get(), as_datum(live_key(choices.below(live_records))),
			     as_datum(tagged_bytes(round, choices.between(50, 3000))), DBM_REPLACE) == 0;
	_exit(ok ? 0 : 1);
}

TEST(LmdbLiveCheck, CommitsBesideTheCheckAreNeverTakenForDamage)
{
	TempDir dir;
	std::string name = lmdb_name(dir);
	{
		DbmHandle db = open_dbm(name);
		ASSERT_NE(db, nullptr);
		ASSERT_EQ(db_begin(db.get()), 0);
		for (uint64_t i = 0; i < live_records; i++)
			ASSERT_EQ(
				dbm_store(db.get(), as_datum(live_key(i)), as_datum(tagged_bytes(i, 100)), DBM_REPLACE),
				0);
		ASSERT_EQ(db_commit(db.get()), 0);
	}
	ASSERT_EQ(chmod((dir / "db.db").c_str(), 0664), 0);
	DbmHandle db = open_dbm(name, O_RDONLY);
	ASSERT_NE(db, nullptr);
	Clock::time_point end = Clock::now() + live_time;
	pid_t writer = fork();
	ASSERT_GE(writer, 0);
	if (writer == 0)
		commit_until(name, end);
	std::string problem;
	long checks = 0;
	while (Clock::now() < end && problem.empty()) {
		errno = 0;
		if (db_check(db.get()) != 0)
			problem = std::string("db_check failed: ") + std::strerror(errno);
		DbmHandle other = open_dbm(name, O_RDONLY);
		if (other == nullptr)
			problem = std::string("an open failed: ") + std::strerror(errno);
		checks++;
	}
	int status = 0;
	ASSERT_EQ(waitpid(writer, &status, 0), writer);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer failed";
	EXPECT_EQ(problem, "");
	EXPECT_GT(checks, 0);
	std::cout << "[ figures  ] lmdb live check: " << checks << " checks and checked opens beside the commits\n";
}

}  // namespace
