// SPDX-License-Identifier: MIT
// The records of a range: get and dump take --prefix, --from and
// --before as keys does, keys and dump take --limit and --reverse, and
// get and dump write records as JSON, text where the bytes are UTF-8 and
// base64 where not; on the file engine and on LMDB.
#include "records.h"
#include "run_dbmtool.h"
#include "../support/temp_dir.h"

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;

const char header[] = "# dbmtool dump 1: a record a line, KEY<tab>DATA, escaped; see dbmtool(1)\n";

const Records records = {{"a", "1"}, {"user:1", "ada"}, {"user:2", "bob"}, {"user:20", "cy"}, {"user;", "semi"},
	{"v", "5"}, {"\xff", "high"}};

class Ranges : public testing::TestWithParam<std::string> {
protected:
	void SetUp() override
	{
		name = GetParam() + (dir / "db");
		Outcome load = run_dbmtool({name, "load"}, Launch().reading(dump_of(records)));
		ASSERT_EQ(load.status, 0) << load.err;
	}

	static std::string dump_of(const Records &lines)
	{
		std::string text = header;
		for (const auto &[key, data] : lines)
			text += (key == "\xff" ? "\\xff"s : key) + "\t" + data + "\n";
		return text;
	}

	TempDir dir;
	std::string name;
};

// Each case is run as keys, as dump and as get of the range: the same
// keys, with their data for dump and get.
TEST_P(Ranges, KeysDumpAndGetWalkTheSameRange)
{
	struct Case {
		std::vector<std::string> options;
		std::vector<std::string> keys;  // in the order written
	};
	const std::vector<Case> cases = {
		{{"--prefix", "user:"}, {"user:1", "user:2", "user:20"}},
		{{"--from", "user:2"}, {"user:2", "user:20", "user;", "v", "\xff"}},
		{{"--before", "user:2"}, {"a", "user:1"}},
		{{"--prefix", "user", "--from", "user:15", "--before", "user;"}, {"user:2", "user:20"}},
		{{"--prefix", "user:", "--limit", "2"}, {"user:1", "user:2"}},
		{{"--prefix", "user:", "--reverse"}, {"user:20", "user:2", "user:1"}},
		{{"--prefix", "user", "--reverse", "--limit", "2"}, {"user;", "user:20"}},
		{{"--from", "b", "--limit", "0"}, {}},
		{{"--prefix", "none", "--reverse"}, {}},
		{{"--prefix", "\\xff", "-e", "--reverse"}, {"\xff"}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::PrintToString(c.options));
		std::string keys, lines = header;
		for (const std::string &key : c.keys) {
			std::string shown = key == "\xff" ? "\\xff" : key;
			keys += shown + "\n";
			lines += shown + "\t" + records.at(key) + "\n";
		}
		for (const char *command : {"keys", "dump", "get"}) {
			std::vector<std::string> args = {name, command};
			args.insert(args.end(), c.options.begin(), c.options.end());
			Outcome outcome = run_dbmtool(args);
			EXPECT_EQ(outcome.status, 0) << command << ": " << outcome.err;
			EXPECT_EQ(outcome.out, std::string(command) == "keys" ? keys : lines) << command;
		}
	}
	// The whole database backwards, keys and records.
	Outcome all = run_dbmtool({name, "keys", "--reverse"});
	EXPECT_EQ(all.out, "\\xff\nv\nuser;\nuser:20\nuser:2\nuser:1\na\n");
	Outcome last = run_dbmtool({name, "dump", "--reverse", "--limit=1", dir / "last.txt"});
	EXPECT_EQ(last.status, 0) << last.err;
	EXPECT_EQ(read_file(dir / "last.txt"), header + "\\xff\thigh\n"s);
}

// One JSON object a record: UTF-8 as text, with the characters that
// could drive a terminal escaped, and bytes that are not UTF-8 as base64,
// under a member that says so.
TEST_P(Ranges, RecordsAsJsonAreTextOrBase64)
{
	std::string more = "caf\xc3\xa9\t\\t\"q\"\\\\\\n\n"
			   "nul\\x00key\t\\x01\\x7f\n"
			   "bin\\xff\t\\xc3(\n"
			   "bidi\\xe2\\x80\\xae\t\\xc2\\x9b31m\n"
			   "emoji\xf0\x9f\x98\x80\t\\xf3\\xa0\\x80\\x81\n"
			   "e\t\n";
	Outcome load = run_dbmtool({name, "load"}, Launch().reading(more));
	ASSERT_EQ(load.status, 0) << load.err;
	Outcome dump = run_dbmtool({name, "dump", "--json", "--from", "b", "--before", "f"});
	EXPECT_EQ(dump.status, 0) << dump.err;
	EXPECT_EQ(dump.out,
		"{\"key\":\"bidi\\u202e\",\"data\":\"\\u009b31m\"}\n"
		"{\"key_base64\":\"Ymlu/w==\",\"data_base64\":\"wyg=\"}\n"
		"{\"key\":\"caf\xc3\xa9\",\"data\":\"\\t\\\"q\\\"\\\\\\n\"}\n"
		"{\"key\":\"e\",\"data\":\"\"}\n"
		"{\"key\":\"emoji\xf0\x9f\x98\x80\",\"data\":\"\\udb40\\udc01\"}\n");
	Outcome get = run_dbmtool({name, "get", "--json", "-e", "nul\\x00key", "missing", "a"});
	EXPECT_EQ(get.status, 1);
	EXPECT_EQ(get.out, "{\"key\":\"nul\\u0000key\",\"data\":\"\\u0001\\u007f\"}\n{\"key\":\"a\",\"data\":\"1\"}\n");
	EXPECT_NE(get.err.find(": key not found: missing\n"), std::string::npos) << get.err;
}

INSTANTIATE_TEST_SUITE_P(Engines, Ranges, testing::Values("", "lmdb://"),
	[](const testing::TestParamInfo<std::string> &info) { return info.param.empty() ? "file" : "lmdb"; });

}  // namespace
