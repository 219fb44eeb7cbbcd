// SPDX-License-Identifier: MIT
// dump and load: the text they share, and records of any bytes going
// through it unchanged.
#include "records.h"
#include "run_dbmtool.h"
#include "../support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>

namespace {

using namespace std::string_literals;

// Checks the text form of a database in both directions: what dump writes for given records, and
// what load stores or refuses for given text. Most tests build records with make_database, dump
// them through the fixture's helper, and either compare the lines or load the text into a second
// database and compare the records. The failing cases check the message, which names the input and
// line, and that the database or directory is as it was before the load.
class DumpLoad : public testing::Test {
protected:
	TempDir dir;
	std::string file = dir / "db";

	// A failed dump is recorded but does not stop the test; the caller still gets whatever was
	// written. The first line is included, so comparing two dumps whole also requires equal
	// headers.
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
	// Text without a newline is all first line and leaves nothing: "a\nb\n" gives "b\n", and "a"
	// gives "".
	return newline == std::string::npos ? "" : text.substr(newline + 1);
}

TEST_F(DumpLoad, DumpWritesARecordALineReadableWhereItIsText)
{
	struct Case {
		std::string key, data, line;
	};
	// A "#" is escaped only where it starts the key, as the line would otherwise read back as a
	// comment; in the data it stays. Bytes that form no valid UTF-8 are escaped singly, so "\xc3("
	// becomes "\\xc3(" with the parenthesis kept. A literal is split where the text after an
	// escape starts with a hex digit, as in "bom" and "hyphen" follows a split for the same care.
	const std::vector<Case> cases = {
		{"", "", "\t"},
		{"#hash", "#x", "\\x23hash\t#x"},
		{"apple", "red fruit", "apple\tred fruit"},
		{"back\\slash", "tab\there\r\n", "back\\\\slash\ttab\\there\\r\\n"},
		{"caf\xc3\xa9", "\xe2\x82\xac 5 \xf0\x9f\x98\x80", "caf\xc3\xa9\t\xe2\x82\xac 5 \xf0\x9f\x98\x80"},
		{"ctl\x01\x7f", "\xc2\x85", "ctl\\x01\\x7f\t\\xc2\\x85"},
		{"nul\0"s, "\xff\xfe", "nul\\x00\t\\xff\\xfe"},
		{"utf8 bad", "\xc3( \xe2\x82 \xed\xa0\x80 \xc0\xaf",
			"utf8 bad\t\\xc3( \\xe2\\x82 \\xed\\xa0\\x80 \\xc0\\xaf"},
		// Characters that show nothing and change how the line reads.
		{"rlo\xe2\x80\xae", "ls\xe2\x80\xa8ps\xe2\x80\xa9",
			"rlo\\xe2\\x80\\xae\tls\\xe2\\x80\\xa8ps\\xe2\\x80\\xa9"},
		{"\xef\xbb\xbf"
		 "bom",
			"soft\xc2\xad"
			"hyphen zw\xe2\x80\x8bsp",
			"\\xef\\xbb\\xbf"
			"bom\tsoft\\xc2\\xad"
			"hyphen zw\\xe2\\x80\\x8bsp"},
		{"tag\xf3\xa0\x81\x81", "lri\xe2\x81\xa6 arabic\xd8\x80",
			"tag\\xf3\\xa0\\x81\\x81\tlri\\xe2\\x81\\xa6 arabic\\xd8\\x80"},
		{"visible\xe2\x80\x94", "\xe2\x80\x90\xef\xbc\xa1", "visible\xe2\x80\x94\t\xe2\x80\x90\xef\xbc\xa1"},
	};
	Records records, lines;  // lines: each key's line, in key order
	for (const Case &c : cases) {
		records[c.key] = c.data;
		lines[c.key] = c.line;
	}
	make_database(file, records);
	// Built from the raw keys' order, not by sorting the lines. The key that starts with byte 0xef
	// comes after "apple", but its line starts with a backslash, 0x5c, which would sort before the
	// "a".
	std::string expected;
	for (const auto &[key, line] : lines)
		expected += line + "\n";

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
		// The data is the 256 bytes rotated to start at b: for 1 it runs from 1 to 255 and ends
		// with 0. So each value stands once at the start of a key, once at the start of the data
		// and once at its end, where special treatment is likeliest.
		records[std::string(1, static_cast<char>(b))] = every_byte.substr(b) + every_byte.substr(0, b);
		records["key" + std::string(1, static_cast<char>(b))] = std::string(1, static_cast<char>(b));
	}
	// The fixed seed gives the same bytes on each run, so a failure can be repeated.
	std::mt19937 random(7);
	std::string large(200000, '\0');
	for (char &c : large)
		c = static_cast<char>(random());
	records["large"] = large;
	make_database(file, records);

	std::string text = dump(file);
	// The text may hold no control byte below 0x20 but its own tabs and newlines. The cast matters
	// where char is signed: a byte of 0x80 or more would be negative and fail the comparison.
	for (char c : text)
		ASSERT_TRUE(c == '\t' || c == '\n' || static_cast<unsigned char>(c) >= 0x20) << int(c);
	std::string copy = dir / "copy";
	Outcome load = run_dbmtool({copy, "load"}, Launch().reading(text));
	ASSERT_EQ(load.status, 0) << load.err;
	EXPECT_EQ(load.err, "");
	EXPECT_EQ(read_database(copy), records);
	// Dumping the copy again must give the same text, so the escaping does not depend on how the
	// records came in.
	EXPECT_EQ(dump(copy), text);
}

TEST_F(DumpLoad, LoadReadsHandWrittenTextAndReplacesRecords)
{
	make_database(file, {{"existing", "old"}, {"kept", "yes"}});
	// Covers what dump would not write itself: a comment in the middle, a blank line, hex digits
	// in either case (\x4A and \x4a are both "J"), and a last line without a newline. A line with
	// just a tab is a record with empty key and empty data, unlike the blank line, which is
	// skipped.
	std::string input = "# a comment\n"
			    "\n"
			    "plain\tsome value\n"
			    "hex\\x4A\\x4a\t\\x00\n"
			    "existing\tnew\n"
			    "\t\n"
			    "last\tno newline";
	Outcome outcome = run_dbmtool({file, "load"}, Launch().reading(input));
	EXPECT_EQ(outcome.status, 0) << outcome.err;
	EXPECT_EQ(outcome.out, "");
	// "kept" is not in the input and stays, so load merges into the database instead of emptying
	// it first.
	EXPECT_EQ(read_database(file),
		(Records{{"", ""}, {"existing", "new"}, {"hexJJ", "\0"s}, {"kept", "yes"}, {"last", "no newline"},
			{"plain", "some value"}}));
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
		{"k\tv\r\nk2\tv2\r\n",
			"line 1: the line ends in CR LF; a dump has LF line ends and writes a carriage return as \\r"},
		{"k\tv\nlast\tline\r",
			"line 2: the line ends in CR LF; a dump has LF line ends and writes a carriage return as \\r"},
		{"k\tcr\rinside\n", "line 1: a raw carriage return; a dump writes it as \\r"},
	};
	for (const Case &c : cases) {
		// The cases can share one database name because a failed load leaves nothing for the next
		// to find.
		Outcome outcome = run_dbmtool({file, "load"}, Launch().reading(c.input));
		EXPECT_EQ(outcome.status, 3) << c.input;
		EXPECT_EQ(outcome.err, "dbmtool: standard input: " + c.error + "\n") << c.input;
	}
}

TEST_F(DumpLoad, AFailedWriteOfTheDumpIsReported)
{
	make_database(file, {{"k", "v"}});
	// /dev/full fails writes with ENOSPC. The first run reaches it as standard output and the
	// second opens it by name, and the message must name whichever the user gave.
	Outcome outcome = run_dbmtool({file, "dump"}, Launch().writing_to("/dev/full"));
	EXPECT_EQ(outcome.status, 3);
	EXPECT_EQ(outcome.err, "dbmtool: standard output: No space left on device\n");
	Outcome named = run_dbmtool({file, "dump", "/dev/full"});
	EXPECT_EQ(named.status, 3);
	EXPECT_EQ(named.err, "dbmtool: /dev/full: No space left on device\n");
}

// A load stores every record or none, and leaves no database it created.
TEST_F(DumpLoad, ALoadIsAllOrNothing)
{
	// Puts 3000 good records ahead of the bad line, so the load has much to undo when it fails.
	std::string many;
	for (int i = 0; i < 3000; ++i)
		many += "new" + std::to_string(i) + "\tv\n";
	struct Case {
		const char *what;
		bool existing;  // the database holds one record before the load
		std::string input;
		int status;
	};
	// Input without records still succeeds, and leaves an empty database where there was none.
	const std::vector<Case> cases = {
		{"bad first line", false, "no tab\n", 3},
		{"bad last line", false, many + "k\tv\tw\n", 3},
		{"bad last line", true, many + "k\tv\tw\n", 3},
		{"CR LF line ends", true, "k\tv\r\n", 3},
		{"replacing and adding", true, "old\tnew\nadded\t1\n", 0},
		{"nothing", false, "# only a comment\n", 0},
	};
	for (const Case &c : cases) {
		TempDir here;
		std::string name = here / "db";
		if (c.existing)
			make_database(name, {{"old", "kept"}});
		Outcome outcome = run_dbmtool({name, "load"}, Launch().reading(c.input));
		EXPECT_EQ(outcome.status, c.status) << c.what << ": " << outcome.err;
		if (c.status != 0) {
			if (c.existing)
				EXPECT_EQ(read_database(name), (Records{{"old", "kept"}})) << c.what;
			else
				EXPECT_EQ(here.entries(), std::vector<std::string>{}) << c.what;
		} else if (c.existing) {
			// "old" was replaced and "added" is new, so both effects of one load were committed
			// together.
			EXPECT_EQ(read_database(name), (Records{{"added", "1"}, {"old", "new"}})) << c.what;
		} else {
			EXPECT_EQ(read_database(name), Records{}) << c.what;
		}
	}
}

// A load stopped by SIGINT while it waits for input undoes its work.
TEST_F(DumpLoad, AnInterruptedLoadStoresNothing)
{
	// The interrupt is tied to the directory being written, so that it arrives once the load has
	// begun its work and not before there is something to undo.
	Outcome outcome =
		run_dbmtool({file, "load"}, Launch().reading("a\t1\nb\t2\n").interrupted_when_written(dir.path()));
	EXPECT_EQ(outcome.status, 3);
	EXPECT_EQ(outcome.err, "dbmtool: " + file + ".db: interrupted; the load stored nothing\n");
	// The database did not exist before, so its files must be gone as well as its records.
	EXPECT_EQ(dir.entries(), std::vector<std::string>{});
}

TEST_F(DumpLoad, DumpAndLoadNameTheirFiles)
{
	make_database(file, {{"k", "v"}, {"tab\t", "\x01"}});
	std::string text = dump(file);
	std::string out = dir / "out.txt";
	// The file already has content, which the dump must replace completely and not append to.
	write_file(out, "an older dump\n");
	Outcome to_file = run_dbmtool({file, "dump", out});
	EXPECT_EQ(to_file.status, 0) << to_file.err;
	EXPECT_EQ(to_file.out, "");
	EXPECT_EQ(read_file(out), text);
	EXPECT_EQ(run_dbmtool({file, "dump", "-"}).out, text);

	std::string copy = dir / "copy";
	// A named input takes the place of standard input; the dump of the copy would show the
	// "ignored" record if both were read.
	Outcome from_file = run_dbmtool({copy, "load", out}, Launch().reading("ignored\tinput\n"));
	EXPECT_EQ(from_file.status, 0) << from_file.err;
	EXPECT_EQ(dump(copy), text);
	// Here "-" stands for standard input, as it stands for standard output in a dump.
	Outcome from_stdin = run_dbmtool({copy, "load", "-"}, Launch().reading("more\t1\n"));
	EXPECT_EQ(from_stdin.status, 0) << from_stdin.err;
	EXPECT_EQ(read_database(copy).at("more"), "1");

	write_file(dir / "bad.txt", "k\tv\nbad\n");
	Outcome bad = run_dbmtool({dir / "new", "load", dir / "bad.txt"});
	EXPECT_EQ(bad.status, 3);
	// The message carries the file's name where it would otherwise say "standard input".
	EXPECT_EQ(bad.err, "dbmtool: " + dir / "bad.txt" + ": line 2: no tab between key and data\n");
	Outcome missing = run_dbmtool({dir / "new", "load", dir / "missing.txt"});
	EXPECT_EQ(missing.status, 3);
	EXPECT_EQ(missing.err, "dbmtool: " + dir / "missing.txt" + ": No such file or directory\n");
	Outcome unwritable = run_dbmtool({file, "dump", dir / "no/such/dir"});
	EXPECT_EQ(unwritable.status, 3);
	EXPECT_EQ(unwritable.err, "dbmtool: " + dir / "no/such/dir" + ": No such file or directory\n");
	// No new.db is listed, so neither failed load left a database, and the failed dump left no
	// output file.
	EXPECT_EQ(dir.entries(),
		(std::vector<std::string>{"bad.txt", "copy.db", "copy.db-ndbm", "copy.db-shm", "copy.db-wal", "db.db",
			"db.db-ndbm", "db.db-shm", "db.db-wal", "out.txt"}));
}

}  // namespace
