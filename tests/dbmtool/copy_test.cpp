// SPDX-License-Identifier: MIT
// copy: one snapshot of a database, taken while another process writes
// it, into a new database that appears whole or not at all.
#include "records.h"
#include "run_dbmtool.h"
#include "../support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>

extern char **environ;

namespace {

using namespace std::string_literals;

class Copy : public testing::Test {
protected:
	TempDir dir;
	std::string file = dir / "db";

	std::string dump_of(const std::string &name)
	{
		Outcome dump = run_dbmtool({name, "dump"});
		EXPECT_EQ(dump.status, 0) << dump.err;
		return dump.out;
	}
};

// rewrite_rounds running beside the test until it has written every
// round.
class Rewriter {
public:
	Rewriter(const std::string &name, int count, int rounds, unsigned wait_ms)
	{
		std::vector<std::string> args{REWRITE_ROUNDS_PATH, name, std::to_string(count), std::to_string(rounds),
			std::to_string(wait_ms)};
		std::vector<char *> argv;
		for (std::string &arg : args)
			argv.push_back(arg.data());
		argv.push_back(nullptr);
		if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
			throw std::runtime_error("rewrite_rounds did not start");
	}
	~Rewriter() { succeeded(); }
	Rewriter(const Rewriter &) = delete;
	Rewriter &operator=(const Rewriter &) = delete;

	bool running()
	{
		int status = 0;
		if (pid_ < 0 || waitpid(pid_, &status, WNOHANG) == 0)
			return pid_ >= 0;
		pid_ = -1;
		succeeded_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
		return false;
	}

	// Waits for it: whether every round committed.
	bool succeeded()
	{
		int status = 0;
		if (pid_ >= 0) {
			while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
			}
			pid_ = -1;
			succeeded_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
		}
		return succeeded_;
	}

private:
	pid_t pid_ = -1;
	bool succeeded_ = false;
};

TEST_F(Copy, CopiesEveryRecordIntoANewDatabase)
{
	Records records = {
		{"", "empty key"}, {"a", ""}, {"bin\0\xff"s, "\0\n\t"s}, {"large", std::string(300000, 'L')}};
	for (int i = 0; i < 500; i++)
		records["k" + std::to_string(i)] = std::string(static_cast<size_t>(i), 'd');
	make_database(file, records);
	Outcome copy = run_dbmtool({file, "copy", dir / "copy"});
	EXPECT_EQ(copy.status, 0) << copy.err;
	EXPECT_EQ(copy.out, "");
	EXPECT_EQ(read_database(dir / "copy"), records);
	EXPECT_EQ(dump_of(dir / "copy"), dump_of(file));

	// DEST is named as FILE is: a new name ending in .db is that file.
	EXPECT_EQ(run_dbmtool({file, "copy", dir / "named.db"}).status, 0);
	EXPECT_EQ(read_database(dir / "named"), records);
}

// The copy reads a read group of a read-only handle, which --read-only
// allows, on the file and LMDB engines alike (etcd's, without read
// groups, is refused: etcd_dbmtool_test.cpp).
TEST_F(Copy, ReadOnlyCopiesWhereTheEngineHasReadGroups)
{
	make_database(file, {{"k", "v"}});
	Outcome copy = run_dbmtool({file, "copy", dir / "copy", "--read-only"});
	EXPECT_EQ(copy.status, 0) << copy.err;
	EXPECT_EQ(read_database(dir / "copy"), (Records{{"k", "v"}}));

	std::string lmdb = "lmdb://" + dir / "lmdb";
	ASSERT_EQ(run_dbmtool({file, "copy", lmdb}).status, 0);
	Outcome from_lmdb = run_dbmtool({lmdb, "copy", dir / "other", "--read-only"});
	EXPECT_EQ(from_lmdb.status, 0) << from_lmdb.err;
	EXPECT_EQ(read_database(dir / "other"), (Records{{"k", "v"}}));
}

// Moving a database to another engine is one copy, and back another.
TEST_F(Copy, ACopyGoesToAnotherEngineAndBack)
{
	Records records = {{"", "empty key"}, {"bin\0\xff"s, "\0\n\t"s}, {"large", std::string(300000, 'L')}};
	for (int i = 0; i < 300; i++)
		records["k" + std::to_string(i)] = std::string(static_cast<size_t>(i), 'd');
	make_database(file, records);
	std::string lmdb = "lmdb://" + dir / "moved";
	Outcome there = run_dbmtool({file, "copy", lmdb});
	ASSERT_EQ(there.status, 0) << there.err;
	EXPECT_EQ(run_dbmtool({lmdb, "info"}).out.find("engine: lmdb\n") != std::string::npos, true);
	Outcome back = run_dbmtool({lmdb, "copy", dir / "back"});
	ASSERT_EQ(back.status, 0) << back.err;
	EXPECT_EQ(read_database(dir / "back"), records);
	EXPECT_EQ(dump_of(lmdb), dump_of(file));
}

// A copy makes a new database and nothing else: it changes no database
// that exists, and makes none when it fails.
TEST_F(Copy, ACopyMakesANewDatabaseOrNothing)
{
	make_database(file, {{"k", "v"}});
	make_database(dir / "other", {{"other", "1"}});
	std::vector<std::string> before = dir.entries();
	struct Case {
		std::vector<std::string> args;
		std::string err;
	};
	const std::vector<Case> cases = {
		{{file, "copy", dir / "other"}, "dbmtool: " + dir / "other.db" + ": File exists\n"},
		{{file, "copy", file}, "dbmtool: " + file + ".db: File exists\n"},
		{{dir / "missing", "copy", dir / "new"},
			"dbmtool: " + dir / "missing.db" + ": No such file or directory\n"},
		{{file, "copy", dir / "nodir/new"},
			"dbmtool: " + dir / "nodir/new.db" + ": No such file or directory\n"},
	};
	for (const Case &c : cases) {
		Outcome outcome = run_dbmtool(c.args);
		EXPECT_EQ(outcome.status, 3) << testing::PrintToString(c.args);
		EXPECT_EQ(outcome.err, c.err) << testing::PrintToString(c.args);
	}
	EXPECT_EQ(dir.entries(), before);
	EXPECT_EQ(read_database(dir / "other"), (Records{{"other", "1"}}));
	EXPECT_EQ(read_database(file), (Records{{"k", "v"}}));
}

// Every copy holds one round's data under every key, whichever rounds
// the other process committed while the copies were made; and the other
// process never waits for a copy (it waits for no lock at all, and would
// fail a round that had to).
TEST_F(Copy, ACopyIsOneSnapshotWhileAnotherProcessWrites)
{
	constexpr int count = 2000, rounds = 60, most_copies = 12;
	Records records;
	for (int i = 0; i < count; i++)
		records[std::to_string(i)] = "round 0";
	make_database(file, records);
	Rewriter rewriter(file, count, rounds, 0);
	for (int copies = 0; copies < most_copies && rewriter.running(); copies++) {
		std::string name = dir / ("copy" + std::to_string(copies));
		Outcome copy = run_dbmtool({file, "copy", name, "--wait", "60"});
		ASSERT_EQ(copy.status, 0) << copy.err;
		Records copied = read_database(name);
		ASSERT_EQ(copied.size(), records.size());
		std::string round = copied.begin()->second;
		for (const auto &[key, data] : copied)
			ASSERT_EQ(data, round) << "key " << key;
	}
	EXPECT_TRUE(rewriter.succeeded());
	EXPECT_EQ(read_database(file).at("0"), "round " + std::to_string(rounds));
}

}  // namespace
