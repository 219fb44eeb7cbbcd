// SPDX-License-Identifier: MIT
// dbmtool on an etcd name, run as a user runs it: the name reaches
// dbm_open as it is given.
#include "shared_cluster.h"

#include "../dbmtool/run_dbmtool.h"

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

	// Into a prefix that exists a load is one transaction: the cluster
	// takes at most 128 operations in one, one of them the handle's
	// receipt.
	std::string more;
	for (int i = 0; i < 128; ++i)
		more += "new" + std::to_string(i) + "\tv\n";
	Outcome too_many = run_dbmtool({name, "load"}, Launch().reading(more));
	EXPECT_EQ(too_many.status, 3);
	EXPECT_EQ(too_many.err, "dbmtool: " + name + ": line 128: Argument list too long (more than one etcd "
				"transaction takes: 127 stores, or --max-request-bytes, 1.5 MiB by default; a load into a "
				"new prefix takes any number of records); the load stored nothing\n");
	EXPECT_EQ(run_dbmtool({name, "count"}).out, "100\n");
}

}  // namespace
