// dump and load: the text they share, and records of any bytes going
// through it unchanged.
#include "records.h"
#include "run_dbmtool.h"
#include "../support/temp_dir.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace std::string_literals;

class DumpLoad : public testing::Test {
protected:
	TempDir dir;
	std::string file = dir / "db";

	std::string dump(const std::string &from)
	{
		Outcome outcome = run_dbmtool({from, "dump"});
		EXPECT_EQ(outcome.status, 0);
		EXPECT_EQ(outcome.err, "");
		return outcome.out;
	}
};

std::string without_first_line(const std::string &text)
{
	size_t newline = text.find('\n');
	return newline == std::string::npos ? "" : text.substr(newline + 1);
}

TEST_F(DumpLoad, DumpWritesARecordALineReadableWhereItIsText)
{
	struct Case {
		std::string key, data, line;
	};
	const std::vector<Case> cases = {
		{"", "", "\t"},
		{"#hash", "#x", "\\x23hash\t#x"},
		{"apple", "red fruit", "apple\tred fruit"},
		{"back\\slash", "tab\there\r\n", "back\\\\slash\ttab\\there\\r\\n"},
		{"caf\xc3\xa9", "\xe2\x82\xac 5 \xf0\x9f\x98\x80", "caf\xc3\xa9\t\xe2\x82\xac 5 \xf0\x9f\x98\x80"},
		{"ctl\x01\x7f", "\xc2\x85", "ctl\\x01\\x7f\t\\xc2\\x85"},
		{"nul\0"s, "\xff\xfe", "nul\\x00\t\\xff\\xfe"},
		{"utf8 bad", "\xc3( \xe2\x82 \xed\xa0\x80 \xc0\xaf", "utf8 bad\t\\xc3( \\xe2\\x82 \\xed\\xa0\\x80 \\xc0\\xaf"},
	};
	Records records;
	std::string expected;
	for (const Case &c : cases) {
		records[c.key] = c.data;
		expected += c.line + "\n";
	}
	make_database(file, records);

	std::string text = dump(file);
	EXPECT_TRUE(text.starts_with("# dbmtool dump")) << text;
	EXPECT_EQ(without_first_line(text), expected);
}

TEST_F(DumpLoad, RecordsOfEveryByteValueComeBackByteForByte)
{
	std::string every_byte;
	for (int b = 0; b < 256; ++b)
		every_byte += static_cast<char>(b);
	Records records{{"", ""}, {every_byte, ""}};
	for (int b = 0; b < 256; ++b) {
		records[std::string(1, static_cast<char>(b))] = every_byte.substr(b) + every_byte.substr(0, b);
		records["key" + std::string(1, static_cast<char>(b))] = std::string(1, static_cast<char>(b));
	}
	std::mt19937 random(7);
	std::string large(200000, '\0');
	for (char &c : large)
		c = static_cast<char>(random());
	records["large"] = large;
	make_database(file, records);

	std::string text = dump(file);
	for (char c : text)
		ASSERT_TRUE(c == '\t' || c == '\n' || static_cast<unsigned char>(c) >= 0x20) << int(c);
	std::string copy = dir / "copy";
	Outcome load = run_dbmtool({copy, "load"}, Launch().reading(text));
	ASSERT_EQ(load.status, 0) << load.err;
	EXPECT_EQ(load.err, "");
	EXPECT_EQ(read_database(copy), records);
	EXPECT_EQ(dump(copy), text);
}

TEST_F(DumpLoad, LoadReadsHandWrittenTextAndReplacesRecords)
{
	make_database(file, {{"existing", "old"}, {"kept", "yes"}});
	std::string input =
		"# a comment\n"
		"\n"
		"plain\tsome value\n"
		"hex\\x4A\\x4a\t\\x00\n"
		"existing\tnew\n"
		"\t\n"
		"last\tno newline";
	Outcome outcome = run_dbmtool({file, "load"}, Launch().reading(input));
	EXPECT_EQ(outcome.status, 0) << outcome.err;
	EXPECT_EQ(outcome.out, "");
	EXPECT_EQ(read_database(file), (Records{{"", ""}, {"existing", "new"}, {"hexJJ", "\0"s},
		{"kept", "yes"}, {"last", "no newline"}, {"plain", "some value"}}));
}

TEST_F(DumpLoad, LoadNamesTheLineThatIsNotADumpLine)
{
	struct Case {
		std::string input;
		std::string error;
	};
	const std::vector<Case> cases = {
		{"no tab\n", "line 1: no tab between key and data"},
		{"k\tv\n# fine\nk\tv\tw\n", "line 3: more than one tab"},
		{"bad\\q\tv\n", "line 1: bad backslash escape"},
		{"k\tv\nk\t\\x4\n", "line 2: bad backslash escape"},
		{"k\tends in\\\n", "line 1: bad backslash escape"},
		{"k\t\\xg0\n", "line 1: bad backslash escape"},
	};
	for (const Case &c : cases) {
		Outcome outcome = run_dbmtool({file, "load"}, Launch().reading(c.input));
		EXPECT_EQ(outcome.status, 3) << c.input;
		EXPECT_EQ(outcome.err, "dbmtool: standard input: " + c.error + "\n") << c.input;
	}
}

TEST_F(DumpLoad, AFailedWriteOfTheDumpIsReported)
{
	make_database(file, {{"k", "v"}});
	Outcome outcome = run_dbmtool({file, "dump"}, Launch().writing_to("/dev/full"));
	EXPECT_EQ(outcome.status, 3);
	EXPECT_EQ(outcome.err, "dbmtool: standard output: No space left on device\n");
}

}  // namespace
