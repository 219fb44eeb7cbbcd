// Each command on a real database, through the exit status and the
// output a user sees.
#include "records.h"
#include "run_dbmtool.h"
#include "../support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

struct Step {
	std::vector<std::string> args;  // after FILE
	std::string input;
	int status;
	std::string out;
	std::string err;  // after "dbmtool: FILE: "
};

class Commands : public testing::Test {
protected:
	TempDir dir;
	std::string file = dir / "fruit";

	void run_steps(const std::vector<Step> &steps)
	{
		for (const Step &step : steps) {
			std::vector<std::string> args{file};
			args.insert(args.end(), step.args.begin(), step.args.end());
			Outcome outcome = run_dbmtool(args, Launch().reading(step.input));
			std::string trace = testing::PrintToString(step.args);
			EXPECT_EQ(outcome.status, step.status) << trace;
			EXPECT_EQ(outcome.out, step.out) << trace;
			EXPECT_EQ(outcome.err, step.err.empty() ? "" : "dbmtool: " + file + ": " + step.err + "\n")
				<< trace;
		}
	}
};

TEST_F(Commands, StoreFetchReplaceDelete)
{
	using namespace std::string_literals;
	run_steps({
		{{"get", "apple"}, "", 3, "", "No such file or directory"},
		{{"delete", "apple"}, "", 3, "", "No such file or directory"},
		{{"create"}, "", 0, "", ""},
		{{"create"}, "", 3, "", "File exists"},
		{{"count"}, "", 0, "0\n", ""},
		{{"put", "apple", "red"}, "", 0, "", ""},
		{{"get", "apple"}, "", 0, "red", ""},
		{{"put", "apple", "green"}, "", 0, "", ""},
		{{"get", "apple"}, "", 0, "green", ""},
		{{"put", "--insert", "apple", "blue"}, "", 1, "", "key exists: apple"},
		{{"get", "apple"}, "", 0, "green", ""},
		{{"put", "--insert", "pear", "yellow"}, "", 0, "", ""},
		{{"put", "plum", "-"}, "dark\npurple\0\n"s, 0, "", ""},
		{{"get", "plum"}, "", 0, "dark\npurple\0\n"s, ""},
		{{"get", "fig"}, "", 1, "", "key not found: fig"},
		{{"keys"}, "", 0, "apple\npear\nplum\n", ""},
		{{"count"}, "", 0, "3\n", ""},
		{{"delete", "pear"}, "", 0, "", ""},
		{{"delete", "pear"}, "", 1, "", "key not found: pear"},
		{{"keys"}, "", 0, "apple\nplum\n", ""},
		{{"put", "--", "-n", "-"}, "minus", 0, "", ""},
		{{"get", "--", "-n"}, "", 0, "minus", ""},
	});
}

TEST_F(Commands, EscapedOperandsNameAnyBytes)
{
	using namespace std::string_literals;
	run_steps({
		{{"put", "-e", "tab\\there", "\\x00\\xff\\n"}, "", 0, "", ""},
		{{"get", "tab\there"}, "", 0, "\0\xff\n"s, ""},
		{{"get", "--escaped", "tab\\x09here"}, "", 0, "\0\xff\n"s, ""},
		{{"put", "-e", "", ""}, "", 0, "", ""},
		{{"get", "-e", ""}, "", 0, "", ""},
		{{"put", "-e", "\\\\", "-"}, "from input", 0, "", ""},
		{{"get", "\\"}, "", 0, "from input", ""},
		{{"put", "--insert", "-e", "\\x00", "nul"}, "", 0, "", ""},
		{{"put", "--insert", "-e", "\\x00", "nul"}, "", 1, "", "key exists: \\x00"},
		{{"delete", "-e", "\\x01"}, "", 1, "", "key not found: \\x01"},
		{{"keys"}, "", 0, "\n\\x00\n\\\\\ntab\\there\n", ""},
	});
}

TEST_F(Commands, KeysAreListedInByteOrder)
{
	make_database(file, {{"b", ""}, {"a", ""}, {"\xff", ""}, {"B", ""}, {"a\x01", ""},
		{"\xc3\xa9t\xc3\xa9", ""}, {"a b", ""}});
	Outcome outcome = run_dbmtool({file, "keys"});
	EXPECT_EQ(outcome.status, 0);
	EXPECT_EQ(outcome.out, "B\na\na\\x01\na b\nb\n\xc3\xa9t\xc3\xa9\n\\xff\n");
}

TEST_F(Commands, OnlyPutAndLoadCreateTheDatabase)
{
	for (const std::string command : {"get", "delete"}) {
		EXPECT_EQ(run_dbmtool({file, command, "k"}).status, 3) << command;
	}
	for (const std::string command : {"keys", "count", "dump"}) {
		EXPECT_EQ(run_dbmtool({file, command}).status, 3) << command;
	}
	EXPECT_FALSE(std::filesystem::exists(file + ".db"));

	EXPECT_EQ(run_dbmtool({file, "put", "k", "v"}).status, 0);
	EXPECT_EQ(read_database(file), (Records{{"k", "v"}}));
	std::string loaded = dir / "loaded";
	EXPECT_EQ(run_dbmtool({loaded, "load"}, Launch().reading("k\tv\n")).status, 0);
	EXPECT_EQ(read_database(loaded), (Records{{"k", "v"}}));
}

}  // namespace
