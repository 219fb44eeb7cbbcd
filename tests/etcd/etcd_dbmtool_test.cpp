// SPDX-License-Identifier: MIT
// dbmtool on an etcd name, run as a user runs it: the name reaches
// dbm_open as it is given.
#include "shared_cluster.h"

#include "../dbmtool/run_dbmtool.h"
#include "../support/temp_dir.h"

#include <gtest/gtest.h>

namespace {

TEST(EtcdDbmtool, CommandsTakeAnEtcdName)
{
	std::string name = shared_cluster().name(unique_prefix("aliases"));
	const struct {
		std::vector<std::string> args;
		int status;
		std::string out;
	} steps[] = {
		{{"get", "alice"}, 3, ""},  // the prefix does not exist yet
		{{"create"}, 0, ""},
		{{"create"}, 3, ""},
		{{"put", "alice", "alice@example.org"}, 0, ""},
		{{"put", "bob", "bob@example.org"}, 0, ""},
		{{"put", "--insert", "bob", "other"}, 1, ""},
		{{"get", "alice"}, 0, "alice@example.org"},
		{{"keys"}, 0, "alice\nbob\n"},
		{{"count"}, 0, "2\n"},
		{{"delete", "alice"}, 0, ""},
		{{"delete", "alice"}, 1, ""},
		{{"keys"}, 0, "bob\n"},
	};
	for (const auto &step : steps) {
		std::vector<std::string> args = {name};
		args.insert(args.end(), step.args.begin(), step.args.end());
		Outcome o = run_dbmtool(args);
		SCOPED_TRACE(step.args[0] + " " + (step.args.size() > 1 ? step.args[1] : ""));
		EXPECT_EQ(o.status, step.status) << o.err;
		if (step.status == 0) {
			EXPECT_EQ(o.out, step.out);
		}
	}
}

// A load stores every record or none: into a new prefix built staged,
// into one that exists as one cluster transaction.
TEST(EtcdDbmtool, LoadStoresAllOrNothingAndDumpGivesItBack)
{
	std::string name = shared_cluster().name(unique_prefix("aliases"));
	std::string aliases = "# dbmtool dump 1\n";
	for (int i = 0; i < 100; ++i)
		aliases += "user" + std::to_string(i) + "\tuser" + std::to_string(i) + "@example.org\n";
	Outcome load = run_dbmtool({name, "load"}, Launch().reading(aliases));
	ASSERT_EQ(load.status, 0) << load.err;
	Outcome dump = run_dbmtool({name, "dump"});
	ASSERT_EQ(dump.status, 0) << dump.err;
	EXPECT_EQ(run_dbmtool({name, "count"}).out, "100\n");
	std::string reloaded = shared_cluster().name(unique_prefix("aliases"));
	ASSERT_EQ(run_dbmtool({reloaded, "load"}, Launch().reading(dump.out)).status, 0);
	EXPECT_EQ(run_dbmtool({reloaded, "dump"}).out, dump.out);
	EXPECT_NE(dump.out.find("user42\tuser42@example.org\n"), std::string::npos);

	// Into a prefix that exists a load past one cluster transaction (128
	// operations) goes in whole too, beside the records there, and so
	// does a delete of as many keys.
	std::string more = "# dbmtool dump 1\n";
	std::vector<std::string> delete_args = {name, "delete", "--"};
	for (int i = 0; i < 300; ++i) {
		more += "new" + std::to_string(i) + "\tv\n";
		delete_args.push_back("new" + std::to_string(i));
	}
	Outcome big = run_dbmtool({name, "load"}, Launch().reading(more));
	EXPECT_EQ(big.status, 0) << big.err;
	EXPECT_EQ(run_dbmtool({name, "count"}).out, "400\n");
	EXPECT_EQ(run_dbmtool({name, "get", "new299"}).out, "v");
	Outcome deleted = run_dbmtool(delete_args);
	EXPECT_EQ(deleted.status, 0) << deleted.err;
	EXPECT_EQ(run_dbmtool({name, "dump"}).out, dump.out);
}

// keys --from and --prefix start their walks at the range's first key.
TEST(EtcdDbmtool, KeysFromAndPrefixStartAtTheirFirstKey)
{
	std::string name = shared_cluster().name(unique_prefix("ranges"));
	Outcome load = run_dbmtool({name, "load"}, Launch().reading("a\t\nuser:1\t\nuser:2\t\nv\t\n"));
	ASSERT_EQ(load.status, 0) << load.err;
	EXPECT_EQ(run_dbmtool({name, "keys", "--prefix", "user:"}).out, "user:1\nuser:2\n");
	EXPECT_EQ(run_dbmtool({name, "keys", "--from", "user:2"}).out, "user:2\nv\n");
	EXPECT_EQ(run_dbmtool({name, "keys", "--from", "w"}).out, "");
}

// An engine without salvage says so, in dbmtool's words.
TEST(EtcdDbmtool, SalvageIsNotOffered)
{
	std::string name = shared_cluster().name(unique_prefix("salvage"));
	ASSERT_EQ(run_dbmtool({name, "create"}).status, 0);
	Outcome salvage = run_dbmtool({name, "salvage"});
	EXPECT_EQ(salvage.status, 3);
	EXPECT_EQ(salvage.out, "");
	EXPECT_EQ(salvage.err,
		"dbmtool: " + name + ": the etcd engine cannot salvage a database; dump reads what it can\n");
}

const char dump_text[] = "# dbmtool dump 1\n\tempty key\nbin\\x00\t\\xff\\n\nuser\tuser@example.org\n";

// A copy into etcd is built staged and published whole; a copy of it
// back into a file gives the same records.
TEST(EtcdDbmtool, ACopyGoesFromAFileToEtcdAndBack)
{
	std::string name = shared_cluster().name(unique_prefix("copy"));
	TempDir dir;
	ASSERT_EQ(run_dbmtool({dir / "source", "load"}, Launch().reading(dump_text)).status, 0);
	Outcome there = run_dbmtool({dir / "source", "copy", name});
	ASSERT_EQ(there.status, 0) << there.err;
	Outcome back = run_dbmtool({name, "copy", dir / "back"});
	ASSERT_EQ(back.status, 0) << back.err;
	Outcome source = run_dbmtool({dir / "source", "dump"});
	EXPECT_EQ(run_dbmtool({name, "dump"}).out, source.out);
	EXPECT_EQ(run_dbmtool({dir / "back", "dump"}).out, source.out);
	EXPECT_EQ(run_dbmtool({dir / "source", "copy", name}).status, 3);  // it exists now
	// A copy that only reads reads in a read group, at one revision.
	Outcome read_only = run_dbmtool({name, "copy", dir / "other", "--read-only"});
	ASSERT_EQ(read_only.status, 0) << read_only.err;
	EXPECT_EQ(run_dbmtool({dir / "other", "dump"}).out, source.out);
}

}  // namespace
