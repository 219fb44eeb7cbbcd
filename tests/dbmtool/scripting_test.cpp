// SPDX-License-Identifier: MIT
// Output a script can read whatever bytes the records hold: JSON from
// info and check, keys framed by NUL bytes, get as a dump, and delete of
// several keys with its exit status.
#include "records.h"
#include "run_dbmtool.h"
#include "../support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace std::string_literals;

class Scripting : public testing::Test {
protected:
	TempDir dir;
	std::string file = dir / "db";
	std::string path = file + ".db";
};

TEST_F(Scripting, InfoAndCheckWriteJson)
{
	make_database(file, {{"a", "1"}, {"b", "2"}});
	Outcome info = run_dbmtool({file, "info", "--json"});
	EXPECT_EQ(info.status, 0) << info.err;
	EXPECT_EQ(info.out,
		"{\"file\":\"" + path +
			"\",\"engine\":\"sqlite\",\"records\":2,"
			"\"file_bytes\":12288,\"free_bytes\":0,\"page_size\":4096,\"journal_mode\":\"wal\","
			"\"format_version\":2,\"details\":{\"free_pages\":0,\"log_bytes\":0}}\n");
	Outcome check = run_dbmtool({file, "check", "--json", "-q"});
	EXPECT_EQ(check.status, 0) << check.err;
	EXPECT_EQ(check.out, "{\"file\":\"" + path + "\",\"intact\":true,\"records\":2}\n");

	// A verdict against the database is an object too, with its status;
	// a failure to look is a message.
	write_file(dir / "text.db", "just some text\n");
	Outcome foreign = run_dbmtool({dir / "text", "check", "--json"});
	EXPECT_EQ(foreign.status, 1);
	EXPECT_EQ(foreign.out,
		"{\"file\":\"" + dir / "text.db" +
			"\",\"intact\":false,\"problem\":\"not a database of this library\"}\n");
	EXPECT_EQ(foreign.err, "");
	Outcome missing = run_dbmtool({dir / "missing", "check", "--json"});
	EXPECT_EQ(missing.status, 3);
	EXPECT_EQ(missing.out, "");
	EXPECT_EQ(missing.err, "dbmtool: " + dir / "missing.db" + ": No such file or directory\n");
}

// A name is written escaped, as every message writes it, and then as a
// JSON string: quotes and backslashes escaped, no control byte, valid
// UTF-8 whatever bytes the name holds.
TEST_F(Scripting, JsonStringsHoldAnyName)
{
	std::string name = dir / "q\"b\\s\x01\xff\xc3\xa9";
	make_database(name, {});
	Outcome info = run_dbmtool({name, "check", "--json"});
	EXPECT_EQ(info.status, 0) << info.err;
	EXPECT_EQ(info.out,
		"{\"file\":\"" + dir / "q\\\"b\\\\\\\\s\\\\x01\\\\xff\xc3\xa9.db" +
			"\",\"intact\":true,\"records\":0}\n");
}

TEST_F(Scripting, KeysEndedByNulAreWrittenAsTheyAre)
{
	make_database(file, {{"a\nb", ""}, {"plain", ""}, {"tab\there", ""}, {"\xff", ""}});
	Outcome keys = run_dbmtool({file, "keys", "-0"});
	EXPECT_EQ(keys.status, 0) << keys.err;
	EXPECT_EQ(keys.out, "a\nb\0plain\0tab\there\0\xff\0"s);
	Outcome from = run_dbmtool({file, "keys", "--null", "--from", "p", "--before", "u"});
	EXPECT_EQ(from.out, "plain\0tab\there\0"s);

	// Nothing can end a key that holds a NUL byte: the keys before it
	// are written, and it is refused.
	make_database(dir / "nul", {{"a", ""}, {"b\0c"s, ""}, {"d", ""}});
	Outcome nul = run_dbmtool({dir / "nul", "keys", "-0"});
	EXPECT_EQ(nul.status, 3);
	EXPECT_EQ(nul.out, "a\0"s);
	EXPECT_EQ(nul.err,
		"dbmtool: " + dir / "nul.db" +
			": key b\\x00c holds a NUL byte, which -0 cannot end; list it without -0\n");
}

// get --dump frames every record, so that several records of any bytes
// read back exactly, by load among others.
TEST_F(Scripting, GetWritesTheRecordsFoundAsADump)
{
	Records records = {{"a", "one\ntwo"}, {"#b", "\0\t\xff"s}, {"c", ""}};
	make_database(file, records);
	Outcome get = run_dbmtool({file, "get", "--dump", "c", "missing", "#b", "a"});
	EXPECT_EQ(get.status, 1);
	EXPECT_EQ(get.out,
		"# dbmtool dump 1: a record a line, KEY<tab>DATA, escaped; see dbmtool(1)\n"
		"c\t\n\\x23b\t\\x00\\t\\xff\na\tone\\ntwo\n");
	EXPECT_EQ(get.err, "dbmtool: " + path + ": key not found: missing\n");
	std::string again = dir / "again";
	Outcome load = run_dbmtool({again, "load"}, Launch().reading(get.out));
	EXPECT_EQ(load.status, 0) << load.err;
	EXPECT_EQ(read_database(again), records);
}

// The keys found are deleted and those missing reported, with exit
// status 1; the deletes are one group, which a locked database refuses
// whole.
TEST_F(Scripting, DeleteTakesSeveralKeys)
{
	make_database(file, {{"a", ""}, {"b", ""}, {"c", ""}, {"\0"s, ""}});
	Outcome some = run_dbmtool({file, "delete", "a", "x", "c", "y"});
	EXPECT_EQ(some.status, 1);
	EXPECT_EQ(some.err, "dbmtool: " + path + ": key not found: x\ndbmtool: " + path + ": key not found: y\n");
	EXPECT_EQ(read_database(file), (Records{{"\0"s, ""}, {"b", ""}}));
	Outcome all = run_dbmtool({file, "delete", "-e", "b", "\\x00"});
	EXPECT_EQ(all.status, 0) << all.err;
	EXPECT_EQ(read_database(file), Records{});
}

// The message names the file the name stands for when it is the name
// that exists, not the database it would have.
TEST_F(Scripting, ANameOfAFileThatIsNoDatabaseIsSaidToBeOne)
{
	write_file(dir / "notdb.txt", "text\n");
	std::filesystem::create_directory(dir / "data");
	struct Case {
		std::string name;
		std::vector<std::string> command;
		int status;
		std::string err;
	};
	const std::vector<Case> cases = {
		{"notdb.txt", {"check"}, 1, ": not a database of this library (its database would be "},
		{"notdb.txt", {"get", "k"}, 3, ": not a database of this library (its database would be "},
		{"data", {"get", "k"}, 3, ": not a database of this library (its database would be "},
		{"data", {"keys"}, 3, ": not a database of this library (its database would be "},
	};
	for (const Case &c : cases) {
		std::vector<std::string> args{dir / c.name};
		args.insert(args.end(), c.command.begin(), c.command.end());
		Outcome outcome = run_dbmtool(args);
		EXPECT_EQ(outcome.status, c.status) << c.name << " " << c.command[0];
		EXPECT_EQ(outcome.err, "dbmtool: " + dir / c.name + c.err + dir / c.name + ".db)\n")
			<< c.name << " " << c.command[0];
	}
	Outcome absent = run_dbmtool({dir / "absent.txt", "get", "k"});
	EXPECT_EQ(absent.err, "dbmtool: " + dir / "absent.txt.db" + ": No such file or directory\n");
	// A command that creates the database creates it beside the file.
	EXPECT_EQ(run_dbmtool({dir / "data", "put", "k", "v"}).status, 0);
	EXPECT_EQ(read_database(dir / "data"), (Records{{"k", "v"}}));
}

}  // namespace
