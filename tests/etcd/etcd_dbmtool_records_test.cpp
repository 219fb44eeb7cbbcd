// SPDX-License-Identifier: MIT
// dbmtool's commands of many records on an etcd prefix: get and dump of
// a range, forward and reversed, as JSON; delete of a small prefix, in
// one cluster transaction; load --insert; and info --json, whose figures
// are numbers.
#include "shared_cluster.h"

#include "../dbmtool/run_dbmtool.h"

#include <gtest/gtest.h>

namespace {

const char header[] = "# dbmtool dump 1: a record a line, KEY<tab>DATA, escaped; see dbmtool(1)\n";

TEST(EtcdDbmtoolRecords, RangesDeletesAndInsertsOnAPrefix)
{
	std::string name = shared_cluster().name(unique_prefix("records"));
	Outcome load = run_dbmtool({name, "load"}, Launch().reading("a\t1\ntmp:1\tx\ntmp:2\ty\ntmp:3\tz\nu\t\\xff\n"));
	ASSERT_EQ(load.status, 0) << load.err;
	EXPECT_EQ(run_dbmtool({name, "get", "--prefix", "tmp:", "--json"}).out,
		"{\"key\":\"tmp:1\",\"data\":\"x\"}\n{\"key\":\"tmp:2\",\"data\":\"y\"}\n"
		"{\"key\":\"tmp:3\",\"data\":\"z\"}\n");
	EXPECT_EQ(run_dbmtool({name, "dump", "--reverse", "--limit", "2"}).out,
		std::string(header) + "u\t\\xff\ntmp:3\tz\n");
	EXPECT_EQ(run_dbmtool({name, "keys", "--from", "t", "--reverse"}).out, "u\ntmp:3\ntmp:2\ntmp:1\n");

	Outcome deleted = run_dbmtool({name, "delete", "--prefix", "tmp:"});
	EXPECT_EQ(deleted.status, 0) << deleted.err;
	EXPECT_EQ(deleted.err, "dbmtool: " + name + ": deleted 3 records\n");
	EXPECT_EQ(run_dbmtool({name, "keys"}).out, "a\nu\n");

	Outcome insert = run_dbmtool({name, "load", "--insert"}, Launch().reading("a\tnew\nb\tnew\n"));
	EXPECT_EQ(insert.status, 0) << insert.err;
	EXPECT_EQ(insert.err, "dbmtool: " + name + ": stored 1 record, skipped 1 record whose key held one\n");
	EXPECT_EQ(run_dbmtool({name, "get", "a", "b"}).out, "1\nnew\n");
}

// The cluster's figures are JSON numbers; its words stay strings.
TEST(EtcdDbmtoolRecords, InfoGivesFiguresAsNumbers)
{
	std::string name = shared_cluster().name(unique_prefix("info"));
	ASSERT_EQ(run_dbmtool({name, "put", "k", "v"}).status, 0);
	Outcome info = run_dbmtool({name, "info", "--json"});
	EXPECT_EQ(info.status, 0) << info.err;
	for (const char *number : {"\"members\":3,", "\"max_txn_ops\":128", "\"raft_term\":"})
		EXPECT_NE(info.out.find(number), std::string::npos) << number << " in " << info.out;
	EXPECT_EQ(info.out.find("\"raft_term\":\""), std::string::npos) << info.out;
	EXPECT_EQ(info.out.find("\"revision\":\""), std::string::npos) << info.out;
	EXPECT_NE(info.out.find("\"etcd_version\":\""), std::string::npos) << info.out;
	EXPECT_NE(info.out.find("\"member_urls\":\""), std::string::npos) << info.out;
}

}  // namespace
