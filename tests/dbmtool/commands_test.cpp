// SPDX-License-Identifier: MIT
// Each command on a real database, through the exit status and the
// output a user sees.
#include "records.h"
#include "run_dbmtool.h"
#include "../support/database_pages.h"
#include "../support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

namespace {

// One run of dbmtool and all it should show. An empty err means that nothing may appear on
// standard error.
struct Step {
	std::vector<std::string> args;  // after FILE
	std::string input;
	int status;
	std::string out;
	std::string err;  // after "dbmtool: FILE.db: ", each line
};

class Commands : public testing::Test {
protected:
	TempDir dir;
	std::string file = dir / "fruit";
	std::string path = file + ".db";

	// Each line of reasons as dbmtool reports it about the database.
	std::string messages(const std::string &reasons) const
	{
		std::string text;
		size_t start = 0;
		while (start < reasons.size()) {
			size_t end = reasons.find('\n', start);
			// The last line may lack its newline: "a\nb" gives two messages. An empty string gives
			// none, so a step without reasons expects silence.
			end = end == std::string::npos ? reasons.size() : end;
			text += "dbmtool: " + path + ": " + reasons.substr(start, end - start) + "\n";
			start = end + 1;
		}
		return text;
	}

	// The steps share one database and run in order, so a step sees what those before it stored or
	// deleted. A mismatch is reported with the step's arguments and the later steps still run.
	void run_steps(const std::vector<Step> &steps)
	{
		for (const Step &step : steps) {
			std::vector<std::string> args{file};
			args.insert(args.end(), step.args.begin(), step.args.end());
			Outcome outcome = run_dbmtool(args, Launch().reading(step.input));
			std::string trace = testing::PrintToString(step.args);
			EXPECT_EQ(outcome.status, step.status) << trace;
			EXPECT_EQ(outcome.out, step.out) << trace;
			EXPECT_EQ(outcome.err, messages(step.err)) << trace;
		}
	}
};

TEST_F(Commands, StoreFetchReplaceDelete)
{
	using namespace std::string_literals;
	// Status 1 answers about a key, missing or already there; status 3 means that the database
	// could not be opened or created. The s suffix keeps the bytes after \0 in the string, which a
	// plain literal would lose. A "-" as data is read from the input, even after "--", which lets
	// "-n" be a key.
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

TEST_F(Commands, GetOfSeveralKeysAndExists)
{
	using namespace std::string_literals;
	// With several keys a newline follows each value, so the empty value of e, asked for twice,
	// prints two newlines. Keys not found do not stop the others: x and y are reported in the
	// order given, and the status is 1. exists answers by its status alone, with no message.
	make_database(file, {{"a", "one"}, {"b", "two\nlines"}, {"e", ""}});
	run_steps({
		{{"get", "a", "b"}, "", 0, "one\ntwo\nlines\n", ""},
		{{"get", "b", "x", "a", "y"}, "", 1, "two\nlines\none\n", "key not found: x\nkey not found: y"},
		{{"get", "e", "e"}, "", 0, "\n\n", ""},
		{{"get", "-e", "\\x61", "e"}, "", 0, "one\n\n", ""},
		{{"exists", "a"}, "", 0, "", ""},
		{{"exists", "e", "a", "b"}, "", 0, "", ""},
		{{"exists", "a", "x"}, "", 1, "", ""},
		{{"exists", "-e", "\\x00"}, "", 1, "", ""},
	});
}

TEST_F(Commands, KeysByPrefixAndRangeInKeyOrder)
{
	// The keys sit at the edges of the ranges: ';' is the byte after ':', so "user;" would show a
	// prefix walk that goes one key too far. "\xff" begins with the highest byte, so no larger
	// byte can mark the end of its prefix.
	make_database(file,
		{{"a", ""}, {"user:1", ""}, {"user:2", ""}, {"user:20", ""}, {"user;", ""}, {"user", ""}, {"v", ""},
			{"\xff", ""}, {"\xff\x01", ""}});
	struct Case {
		std::vector<std::string> options;
		std::string keys;
	};
	// --from includes its key and --before leaves its key out, so the same key for both gives
	// nothing. Options combine: "user:1" has the prefix but sorts before "user:15", so that walk
	// starts at "user:2". Without -e, "\\xff" is four plain characters, which no key begins with.
	// An empty list is still status 0.
	const std::vector<Case> cases = {
		{{"--prefix", "user:"}, "user:1\nuser:2\nuser:20\n"},
		{{"--prefix=user"}, "user\nuser:1\nuser:2\nuser:20\nuser;\n"},
		{{"--prefix", "user:2"}, "user:2\nuser:20\n"},
		{{"--prefix", "nothing"}, ""},
		{{"--prefix", ""}, "a\nuser\nuser:1\nuser:2\nuser:20\nuser;\nv\n\\xff\n\\xff\\x01\n"},
		{{"--from", "user:2"}, "user:2\nuser:20\nuser;\nv\n\\xff\n\\xff\\x01\n"},
		{{"--before", "user:2"}, "a\nuser\nuser:1\n"},
		{{"--from", "user:1", "--before", "user:20"}, "user:1\nuser:2\n"},
		{{"--from", "b", "--before", "b"}, ""},
		{{"--prefix", "user:", "--from", "user:15"}, "user:2\nuser:20\n"},
		{{"-e", "--prefix", "\\xff"}, "\\xff\n\\xff\\x01\n"},
		{{"--prefix", "\\xff"}, ""},
	};
	for (const Case &c : cases) {
		std::vector<std::string> args{file, "keys"};
		args.insert(args.end(), c.options.begin(), c.options.end());
		Outcome outcome = run_dbmtool(args);
		EXPECT_EQ(outcome.status, 0) << testing::PrintToString(c.options) << outcome.err;
		EXPECT_EQ(outcome.out, c.keys) << testing::PrintToString(c.options);
	}
}

// keys --from and --prefix begin their walk at their first key, where
// the engine can seek: with the page of the first keys damaged, the walk
// from the first key fails, and those from later keys do not.
TEST_F(Commands, KeysFromAKeyBeginThere)
{
	Records records;
	for (int i = 0; i < 3000; i++) {
		char key[16];
		// The zeros in front make byte order the same as number order, so the keys expected below
		// follow from the numbers.
		std::snprintf(key, sizeof key, "k%05d", i);
		records[key] = std::string(100, 'v');
	}
	make_database(file, records);
	std::string bytes = read_file(path);
	std::vector<size_t> first = pages_holding(bytes, "k00000");
	// The damage must hit the one leaf that holds the first key. These checks stop the test if the
	// key is found on several pages or on one of another type.
	ASSERT_EQ(first.size(), 1u);
	ASSERT_EQ(page_type(bytes, first[0]), index_leaf_page);
	overwrite_page(bytes, first[0], '\x5a');
	write_file(path, bytes);
	EXPECT_EQ(run_dbmtool({file, "keys"}).status, 3);
	Outcome from = run_dbmtool({file, "keys", "--from", "k02997"});
	EXPECT_EQ(from.status, 0) << from.err;
	EXPECT_EQ(from.out, "k02997\nk02998\nk02999\n");
	// The prefix alone would cover k02990 to k02999; --before cuts it to three keys.
	Outcome prefix = run_dbmtool({file, "keys", "--prefix", "k0299", "--before", "k02993"});
	EXPECT_EQ(prefix.status, 0) << prefix.err;
	EXPECT_EQ(prefix.out, "k02990\nk02991\nk02992\n");
}

// A deleted large record leaves its pages free; compact gives them back.
TEST_F(Commands, CompactCheckAndInfo)
{
	std::string large(4 << 20, 'x');
	make_database(file, {{"large", large}, {"small", "s"}});
	run_steps({{{"delete", "large"}, "", 0, "", ""}});
	Outcome before = run_dbmtool({file, "info"});
	EXPECT_EQ(before.status, 0);
	EXPECT_NE(before.out.find("\nrecords: 1\n"), std::string::npos) << before.out;
	// Only the first digit is matched, since the exact count depends on the page layout: the
	// record alone had 4 << 20 = 4194304 bytes.
	EXPECT_NE(before.out.find("\nfree_bytes: 4"), std::string::npos) << before.out;
	// Deleting does not shrink the file, so compact has something to give back.
	EXPECT_GT(std::filesystem::file_size(path), large.size());

	Outcome compact = run_dbmtool({file, "compact"});
	EXPECT_EQ(compact.status, 0) << compact.err;
	EXPECT_TRUE(compact.out.starts_with(path + ": ")) << compact.out;
	// 12288 bytes are three pages of 4096, the page size that info reports below.
	EXPECT_TRUE(compact.out.ends_with(" bytes before, 12288 after\n")) << compact.out;
	EXPECT_LT(std::filesystem::file_size(path), 100000u);
	EXPECT_EQ(read_database(file), (Records{{"small", "s"}}));
	EXPECT_EQ(run_dbmtool({file, "compact", "-q"}).out, "");

	Outcome info = run_dbmtool({file, "info"});
	// The whole report is compared, so a line added, renamed or moved in info must be changed here
	// too.
	EXPECT_EQ(info.out,
		"file: " + path +
			"\nengine: sqlite\nrecords: 1\nfile_bytes: 12288\n"
			"free_bytes: 0\npage_size: 4096\njournal_mode: wal\nformat_version: 2\nfree_pages: "
			"0\nlog_bytes: 0\n");
	run_steps({
		{{"check"}, "", 0, path + ": intact, 1 record\n", ""},
		{{"check", "-q"}, "", 0, "", ""},
		{{"count"}, "", 0, "1\n", ""},
	});
}

TEST_F(Commands, CheckGivesAVerdict)
{
	struct Case {
		const char *what;
		std::string contents;  // of the database file; empty: a damaged database
		int status;
		std::string err;
	};
	// Status 1 is the verdict that the file is bad. A file that is not there gets no verdict but
	// status 3, as checked after the loop.
	const std::vector<Case> cases = {
		{"a text file", "just some text\n", 1, "not a database of this library"},
		{"a damaged database", "", 1, "damaged: Input/output error"},
	};
	for (const Case &c : cases) {
		TempDir here;
		std::string name = here / "db";
		if (c.contents.empty()) {
			Records records;
			for (int i = 0; i < 300; ++i)
				records[std::to_string(i)] = std::string(100, 'x');
			make_database(name, records);
			std::string bytes = read_file(name + ".db");
			// Overwrites the third page, bytes 8192 to 12287. The 300 values of 100 bytes take
			// 30000 bytes, so the file reaches past it.
			std::fill(bytes.begin() + 2 * 4096, bytes.begin() + 3 * 4096, '\x5a');
			write_file(name + ".db", bytes);
		} else {
			write_file(name + ".db", c.contents);
		}
		Outcome outcome = run_dbmtool({name, "check"});
		EXPECT_EQ(outcome.status, c.status) << c.what;
		EXPECT_EQ(outcome.out, "") << c.what;
		EXPECT_EQ(outcome.err, "dbmtool: " + name + ".db: " + c.err + "\n") << c.what;
	}
	Outcome missing = run_dbmtool({file, "check"});
	EXPECT_EQ(missing.status, 3);
	EXPECT_EQ(missing.err, messages("No such file or directory"));
}

// A name ending in .db names that file when it exists; every message
// names the file looked for.
TEST_F(Commands, TheDatabaseIsNamedByItsFileOrItsNdbmName)
{
	struct Case {
		const char *what;
		std::vector<std::string> existing;  // databases made first, by file name
		std::string name;                   // as given to dbmtool
		std::string file;                   // the file the put stores into
	};
	const std::vector<Case> cases = {
		{"ndbm name", {"colours.db"}, "colours", "colours.db"},
		{"file name", {"colours.db"}, "colours.db", "colours.db"},
		{"new ndbm name", {}, "colours", "colours.db"},
		{"new file name", {}, "colours.db", "colours.db"},
		{"ndbm name of a file ending in .db", {"colours.db.db"}, "colours.db", "colours.db.db"},
		{"both exist: the file named", {"colours.db", "colours.db.db"}, "colours.db", "colours.db"},
	};
	for (const Case &c : cases) {
		TempDir here;
		// make_database takes the name without its ending, so three characters are cut:
		// "colours.db.db" is made as "colours.db".
		for (const std::string &existing : c.existing)
			make_database(here / existing.substr(0, existing.size() - 3), {{"old", "1"}});
		Outcome put = run_dbmtool({here / c.name, "put", "k", "v"});
		EXPECT_EQ(put.status, 0) << c.what << ": " << put.err;
		std::string stored = here / c.file;
		EXPECT_EQ(read_database(stored.substr(0, stored.size() - 3)).count("k"), 1u) << c.what;
		// The message for a missing key shows which file the name led to, even when both files
		// exist.
		Outcome missing = run_dbmtool({here / c.name, "get", "nothing"});
		EXPECT_EQ(missing.err, "dbmtool: " + stored + ": key not found: nothing\n") << c.what;
	}
	// With no such file, "absent.db" and "absent" both report absent.db; the ending is not added
	// twice.
	Outcome absent = run_dbmtool({dir / "absent.db", "count"});
	EXPECT_EQ(absent.err, "dbmtool: " + dir / "absent.db" + ": No such file or directory\n");
	Outcome absent_ndbm = run_dbmtool({dir / "absent", "count"});
	EXPECT_EQ(absent_ndbm.err, "dbmtool: " + dir / "absent.db" + ": No such file or directory\n");
}

// The same rule holds for the name of an engine that keeps files:
// lmdb://colours.db is kept in colours.db, as the plain name is.
TEST_F(Commands, AnLmdbNameEndingInDbNamesThatFile)
{
	// The first name comes again at the end, so it is tried both before and after its file exists.
	const std::vector<std::pair<std::string, std::string>> cases = {
		{"colours.db", "colours.db"}, {"colours", "colours.db"}, {"colours.db", "colours.db"}};
	TempDir here;
	for (const auto &[name, file] : cases) {
		Outcome put = run_dbmtool({"lmdb://" + here / name, "put", name, "v"});
		EXPECT_EQ(put.status, 0) << name << ": " << put.err;
		Outcome missing = run_dbmtool({"lmdb://" + here / name, "get", "nothing"});
		EXPECT_EQ(missing.err, "dbmtool: " + here / file + ": key not found: nothing\n") << name;
	}
	// One database and its lock file show that all three runs used the same file. It holds two
	// records, as the key is the name given and "colours.db" was put twice.
	EXPECT_EQ(here.entries(), (std::vector<std::string>{"colours.db", "colours.db-lock"}));
	EXPECT_EQ(run_dbmtool({here / "colours", "count"}).out, "2\n");
}

TEST_F(Commands, EscapedOperandsNameAnyBytes)
{
	using namespace std::string_literals;
	// With -e both key and data are unescaped, and "-" still means the input. get prints the raw
	// bytes, while keys and messages print escapes. The empty key is a key like others: it sorts
	// first and is the blank line that opens the list.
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
	// Bytes compare as unsigned: B (0x42) comes before a (0x61), and \xc3 and \xff come last. A
	// key sorts before its extensions, and \x01 before the space, so the order is a, a\x01, "a b".
	make_database(file,
		{{"b", ""}, {"a", ""}, {"\xff", ""}, {"B", ""}, {"a\x01", ""}, {"\xc3\xa9t\xc3\xa9", ""}, {"a b", ""}});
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
	// Checked after all five commands, so none of them may have left a file.
	EXPECT_FALSE(std::filesystem::exists(file + ".db"));

	EXPECT_EQ(run_dbmtool({file, "put", "k", "v"}).status, 0);
	EXPECT_EQ(read_database(file), (Records{{"k", "v"}}));
	std::string loaded = dir / "loaded";
	EXPECT_EQ(run_dbmtool({loaded, "load"}, Launch().reading("k\tv\n")).status, 0);
	EXPECT_EQ(read_database(loaded), (Records{{"k", "v"}}));
}

// A put whose store fails changes nothing: a database it created is
// removed again, one that existed keeps what it held.
TEST_F(Commands, AFailedPutLeavesNothingBehind)
{
	// The value is 256 KiB and the run may write 64 KiB at most, so the store cannot succeed.
	std::string big(256 * 1024, 'x');
	Outcome created = run_dbmtool({file, "put", "k", "-"}, Launch().reading(big).writing_at_most(64 * 1024));
	EXPECT_EQ(created.status, 3);
	EXPECT_EQ(created.err, "dbmtool: " + file + ".db: File too large\n");
	// The directory must be empty: files kept beside the database have to go as well.
	EXPECT_EQ(dir.entries(), std::vector<std::string>{});

	make_database(file, {{"kept", "yes"}});
	Outcome existing = run_dbmtool({file, "put", "k", "-"}, Launch().reading(big).writing_at_most(64 * 1024));
	EXPECT_EQ(existing.status, 3);
	EXPECT_EQ(read_database(file), (Records{{"kept", "yes"}}));
}

}  // namespace
