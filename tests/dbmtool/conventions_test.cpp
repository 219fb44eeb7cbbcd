// SPDX-License-Identifier: MIT
// What dbmtool shares with every Unix tool: help, exit statuses, error
// messages, read-only opening, and output that depends on a terminal.
#include "records.h"
#include "run_dbmtool.h"
#include "../support/temp_dir.h"
#include "../support/transaction_holder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

namespace {

// Runs dbmtool as a separate program and compares the exit status and the text it leaves on
// standard output, standard error or a terminal, mostly as exact strings. A test usually prepares
// a database under the fixture's temporary directory, passes an argument list to run_dbmtool, and
// then reads the database or lists the directory to see what changed. A Launch supplies what
// arguments cannot: input, a terminal on one stream, or another user. The statuses expected are 0
// for success, 1 for a key not found, 2 for a usage error, 3 for a failure and 4 for a lock that
// outlasted the wait.
class Conventions : public testing::Test {
protected:
	// Must stay declared before file, whose initializer uses it; members are initialized in the
	// order they are declared.
	TempDir dir;
	// The name as given to dbmtool, without a suffix; the database on disk is this name plus
	// ".db", which tests append when they look at the file itself.
	std::string file = dir / "db";
};

TEST_F(Conventions, HelpAndVersionGoToStandardOutput)
{
	// The first element spells out its type because the loop deduces the list's element type from
	// it; the bare braces after it give nothing to deduce from. The last spelling lacks put's KEY
	// and DATA, so it also shows that a request for help wins over missing operands.
	for (const std::vector<std::string> &args :
		{std::vector<std::string>{"--help"}, {"-h"}, {file, "put", "--help"}}) {
		Outcome outcome = run_dbmtool(args);
		EXPECT_EQ(outcome.status, 0);
		EXPECT_TRUE(outcome.out.starts_with("Usage: dbmtool [OPTION...] FILE COMMAND")) << outcome.out;
		EXPECT_EQ(outcome.err, "");
	}
	for (const std::string option : {"--version", "-V"}) {
		Outcome version = run_dbmtool({option});
		EXPECT_EQ(version.status, 0);
		// DBMTOOL_VERSION has to be a string literal, as it is joined to its neighbours at compile
		// time.
		EXPECT_EQ(version.out, "dbmtool (libndbm) " DBMTOOL_VERSION "\n");
	}
	// The run with put and --help named this database, and must not have created it.
	EXPECT_FALSE(std::filesystem::exists(file + ".db"));
}

// No database exists under file here, so a command that opened it before checking its arguments
// would fail with another status or leave files behind.
TEST_F(Conventions, UsageErrorsExitTwoAndChangeNothing)
{
	const std::string get_usage = "get [-e] [--dump|--json] KEY... | get [--json] RANGE [--limit N] [--reverse]";
	struct Case {
		std::vector<std::string> args;
		// The text that differs between cases; the loop adds the "dbmtool: " in front and the hint
		// about --help behind.
		std::string reason;
	};
	// Some rows sit on an edge. The limit of twenty nines is above 18446744073709551615, the
	// largest 64-bit number, and must be refused rather than wrapped or clamped. "1e300" and "nan"
	// are valid floating-point text, yet no usable number of seconds. An empty prefix would match
	// every key, so delete refuses it instead of emptying the database. In the last row the
	// argument holds one backslash and the message shows two, because the message escapes what it
	// quotes.
	const std::vector<Case> cases = {
		{{}, "missing FILE and COMMAND"},
		{{file}, "missing COMMAND"},
		{{"-x", "get", "k"}, "unknown option '-x'"},
		{{file, "fetch", "k"}, "unknown command 'fetch'"},
		{{file, "get"}, "usage: dbmtool FILE " + get_usage},
		{{file, "get", "--prefix", "p", "k"}, "usage: dbmtool FILE " + get_usage},
		{{file, "get", "k", "--limit", "3"}, "get: --limit and --reverse walk a range, not KEYs"},
		{{file, "get", "k", "--dump", "--json"},
			"get: --dump and --json are two ways to write the records; give one"},
		{{file, "exists"}, "usage: dbmtool FILE exists [-e] KEY..."},
		{{file, "delete"}, "usage: dbmtool FILE delete [-e] KEY... | delete [-e] --prefix P"},
		{{file, "delete", "k", "--prefix", "p"},
			"usage: dbmtool FILE delete [-e] KEY... | delete [-e] --prefix P"},
		{{file, "delete", "--prefix="}, "delete --prefix: the prefix is empty, and every key starts with it"},
		{{file, "delete", "--from", "a"}, "delete: unknown option '--from'"},
		{{file, "delete", "--reverse", "k"}, "delete: unknown option '--reverse'"},
		{{file, "keys", "--limit", "-1"}, "--limit: '-1' is not a number of keys"},
		{{file, "keys", "--limit", "many"}, "--limit: 'many' is not a number of keys"},
		{{file, "keys", "--limit=99999999999999999999"},
			"--limit: '99999999999999999999' is not a number of keys"},
		{{file, "keys", "--json"}, "keys: unknown option '--json'"},
		{{file, "exists", "--prefix", "p"}, "exists: unknown option '--prefix'"},
		{{file, "copy"}, "usage: dbmtool FILE copy [--replace] DEST"},
		{{file, "copy", "a", "b"}, "usage: dbmtool FILE copy [--replace] DEST"},
		{{file, "count", "--json"}, "count: unknown option '--json'"},
		{{file, "get", "-0", "k"}, "get: unknown option '-0'"},
		{{file, "keys", "--dump"}, "keys: unknown option '--dump'"},
		{{file, "put", "k"}, "usage: dbmtool FILE put [--insert] [-e] KEY DATA|-"},
		{{file, "keys", "k"}, "usage: dbmtool FILE keys [-e] [-0] [RANGE] [--limit N] [--reverse]"},
		{{file, "dump", "a", "b"},
			"usage: dbmtool FILE dump [--json] [-e] [RANGE] [--limit N] [--reverse] [OUTPUT|-]"},
		{{file, "load", "a", "b"}, "usage: dbmtool FILE load [--insert|--replace] [INPUT|-]"},
		{{file, "load", "--insert", "--replace"},
			"load: --insert keeps the records the database holds, and --replace the database none; give "
			"one"},
		{{file, "compact", "x"}, "usage: dbmtool FILE compact"},
		{{file, "get", "--insert", "k"}, "get: unknown option '--insert'"},
		{{"--insert", file, "get", "k"}, "get: unknown option '--insert'"},
		{{file, "load", "-e"}, "load: unknown option '-e'"},
		{{file, "keys", "--prefix"}, "--prefix needs a value"},
		{{file, "keys", "--quiet=yes"}, "--quiet takes no value"},
		{{file, "count", "--wait"}, "--wait needs a value"},
		{{file, "count", "--wait", "soon"}, "--wait: 'soon' is not a number of seconds"},
		{{file, "count", "--wait=-1"}, "--wait: '-1' is not a number of seconds"},
		{{file, "count", "--wait", "1e300"}, "--wait: '1e300' is not a number of seconds"},
		{{file, "count", "--wait", "nan"}, "--wait: 'nan' is not a number of seconds"},
		{{"--read-only", file, "put", "k", "v"}, "put changes the database; --read-only refuses it"},
		{{file, "load", "--read-only"}, "load changes the database; --read-only refuses it"},
		{{file, "compact", "--read-only"}, "compact changes the database; --read-only refuses it"},
		{{file, "put", "-e", "bad\\q", "v"}, "bad backslash escape in 'bad\\\\q'"},
	};
	for (const Case &c : cases) {
		Outcome outcome = run_dbmtool(c.args);
		// Printed with each failure, since the loop's checks all stand on the same few lines and
		// would not tell which case failed.
		std::string trace = testing::PrintToString(c.args);
		EXPECT_EQ(outcome.status, 2) << trace;
		EXPECT_EQ(outcome.out, "") << trace;
		EXPECT_EQ(outcome.err, "dbmtool: " + c.reason + "\nTry 'dbmtool --help' for more information.\n")
			<< trace;
	}
	// Checked once after the loop: no row, not even those with put, load or compact, may leave a
	// file.
	EXPECT_EQ(dir.entries(), std::vector<std::string>{});
}

TEST_F(Conventions, OptionsStandBeforeOrAfterTheCommand)
{
	// Only "key2" starts with "key", so an output of "key2" alone proves that the prefix was
	// applied wherever it stood.
	make_database(file, {{"k", "v"}, {"key2", "w"}});
	// Options that take a value appear both as two arguments and joined by "=". In the last row -e
	// makes dbmtool decode the prefix: \x6b is "k", so \x6bey selects the same key as the others.
	const std::vector<std::vector<std::string>> spellings = {
		{file, "keys", "--prefix", "key"},
		{"--prefix", "key", file, "keys"},
		{file, "--prefix=key", "keys"},
		{"-q", file, "keys", "--wait", "1", "--prefix", "key", "--read-only"},
		{"--wait=0", "--read-only", file, "keys", "-e", "--prefix", "\\x6bey"},
	};
	for (const std::vector<std::string> &args : spellings) {
		Outcome outcome = run_dbmtool(args);
		EXPECT_EQ(outcome.status, 0) << testing::PrintToString(args) << outcome.err;
		EXPECT_EQ(outcome.out, "key2\n") << testing::PrintToString(args);
	}
	// The first -e is an option and turns \x6b into "k"; the second follows "--" and is therefore
	// a key. That key is missing, which gives status 1, but the data of the key that was found is
	// still written.
	Outcome get = run_dbmtool({"-e", file, "get", "\\x6b", "--", "-e"});
	EXPECT_EQ(get.status, 1);
	// With two KEYs the data ends in a newline even though the output is no terminal; a get of one
	// KEY adds none there.
	EXPECT_EQ(get.out, "v\n");
	EXPECT_EQ(get.err, "dbmtool: " + file + ".db: key not found: -e\n");
}

TEST_F(Conventions, AFileThatIsNoDatabaseIsReportedWithItsErrno)
{
	struct Case {
		const char *what;
		// A plain function pointer is enough because the lambdas in the table capture nothing.
		void (*make)(const std::string &path);
		std::string reason;
	};
	// Two reasons are the system's errno texts, and the text file gets a message of dbmtool's own.
	// Opening a FIFO for reading can block until a writer comes, so its runs also show that the
	// commands return at all.
	const std::vector<Case> cases = {
		{"a directory", [](const std::string &path) { std::filesystem::create_directory(path); },
			"Is a directory"},
		{"a text file", [](const std::string &path) { write_file(path, "just some text\n"); },
			"not a database of this library"},
		{"a FIFO", [](const std::string &path) { mkfifo(path.c_str(), 0644); }, "Invalid argument"},
	};
	// Commands that read and commands that write are both listed, since each must report the file
	// in the same words. create is left to the end of the test because its answer differs.
	const std::vector<std::vector<std::string>> commands = {{"get", "k"}, {"exists", "k"}, {"put", "k", "v"},
		{"delete", "k"}, {"keys"}, {"count"}, {"dump"}, {"load"}, {"compact"}, {"info"}};
	for (const Case &c : cases) {
		// A new directory for each kind, as all of them take the same name, db.db.
		TempDir here;
		std::string name = here / "db";
		c.make(name + ".db");
		for (const std::vector<std::string> &command : commands) {
			std::vector<std::string> args{name};
			args.insert(args.end(), command.begin(), command.end());
			// The input is a well-formed record, so when load fails the cause can only be the file
			// and not the text.
			Outcome outcome = run_dbmtool(args, Launch().reading("k\tv\n"));
			EXPECT_EQ(outcome.status, 3) << c.what << " " << command[0];
			EXPECT_EQ(outcome.err, "dbmtool: " + name + ".db: " + c.reason + "\n")
				<< c.what << " " << command[0];
		}
		// A single entry means that no log, index or mark was put beside the file before it was
		// refused.
		EXPECT_EQ(here.entries(), std::vector<std::string>{"db.db"}) << c.what;
	}
	write_file(file + ".db", "just some text\n");
	// create stops at the name being taken and does not say what the file is; its content must
	// survive unchanged.
	EXPECT_EQ(run_dbmtool({file, "create"}).err, "dbmtool: " + file + ".db: File exists\n");
	EXPECT_EQ(read_file(file + ".db"), "just some text\n");
}

// Root passes every permission check, so the commands run as nobody.
TEST_F(Conventions, CommandsThatOnlyReadNeedNoWriteAccess)
{
	// Has to come before the chmod calls, which take away the write permission that making a
	// database needs.
	make_database(file, {{"k", "v"}});
	ASSERT_EQ(chmod((file + ".db").c_str(), 0444), 0);
	// Without write permission on the directory no file can be created in it, so a reader that
	// needed a new log or index would fail here.
	ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);

	// The outputs are exact: get of one key adds no newline, and exists prints nothing and answers
	// by its status alone.
	const std::vector<std::pair<std::vector<std::string>, std::string>> reads = {{{"get", "k"}, "v"},
		{{"keys"}, "k\n"}, {{"count"}, "1\n"}, {{"exists", "k"}, ""},
		{{"check"}, file + ".db: intact, 1 record\n"}};
	for (const auto &[command, out] : reads) {
		std::vector<std::string> args{file};
		args.insert(args.end(), command.begin(), command.end());
		Outcome outcome = run_dbmtool(args, Launch().as_user_nobody());
		// Switching to another user needs privileges the test may lack. The skip leaves the test
		// at the first such run, so the checks below never see this status.
		if (outcome.status == status_not_started)
			GTEST_SKIP() << "dbmtool cannot be run as user 65534 here";
		EXPECT_EQ(outcome.status, 0) << command[0] << ": " << outcome.err;
		EXPECT_EQ(outcome.out, out) << command[0];
	}
	// Kept out of the table because a dump opens with a header line; only its end is compared.
	Outcome dump = run_dbmtool({file, "dump"}, Launch().as_user_nobody());
	EXPECT_EQ(dump.status, 0) << dump.err;
	EXPECT_TRUE(dump.out.ends_with("\nk\tv\n")) << dump.out;

	const std::vector<std::vector<std::string>> writes = {
		{"put", "k", "w"}, {"delete", "k"}, {"load"}, {"create"}, {"compact"}};
	for (const std::vector<std::string> &command : writes) {
		std::vector<std::string> args{file};
		args.insert(args.end(), command.begin(), command.end());
		// The input would change "v" to "w" if load got through, which the last check of the test
		// would notice.
		Outcome outcome = run_dbmtool(args, Launch().reading("k\tw\n").as_user_nobody());
		EXPECT_EQ(outcome.status, 3) << command[0];
		// create fails because the name exists, before permissions come into it.
		std::string reason = command[0] == "create" ? "File exists" : "Permission denied";
		EXPECT_EQ(outcome.err, "dbmtool: " + file + ".db: " + reason + "\n") << command[0];
	}
	// The database with the log, index and mark it was made with, and
	// nothing new.
	EXPECT_EQ(dir.entries(), (std::vector<std::string>{"db.db", "db.db-ndbm", "db.db-shm", "db.db-wal"}));
	EXPECT_EQ(read_database(file), (Records{{"k", "v"}}));
}

TEST_F(Conventions, GetEndsTheDataWithANewlineOnlyOnATerminal)
{
	make_database(file, {{"k", "data"}});
	EXPECT_EQ(run_dbmtool({file, "get", "k"}).out, "data");
	// The terminal turns the newline into "\r\n" on output, so dbmtool itself wrote "data\n".
	Outcome on_terminal = run_dbmtool({file, "get", "k"}, Launch().with_terminal(Terminal::standard_output));
	EXPECT_EQ(on_terminal.status, 0);
	EXPECT_EQ(on_terminal.terminal, "data\r\n");
}

// To a terminal, get escapes the bytes that would drive it and keeps
// lines and tabs; to a pipe it writes the bytes as stored.
TEST_F(Conventions, GetEscapesForATerminalOnly)
{
	using namespace std::string_literals;
	struct Case {
		// on_terminal leaves out the line end that get adds; the loop appends it as "\r\n".
		std::string data, on_terminal;
	};
	// The s suffix keeps the bytes after the NUL; a plain literal converted to std::string would
	// stop at "nul". Two literals are split before "evil" because "e" is a hex digit and would be
	// read as part of the escape. A printable character of several bytes passes whole, while one
	// that could disturb the display is escaped byte by byte. The backslash is doubled so that it
	// cannot be mistaken for the start of an escape.
	const std::vector<Case> cases = {
		{"plain", "plain"},
		{"\x1b]0;title\x07\x1b[2J", "\\x1b]0;title\\x07\\x1b[2J"},
		{"nul\0 ff\xff cr\r"s, "nul\\x00 ff\\xff cr\\r"},
		{"two\nlines\tand tab", "two\r\nlines\tand tab"},
		{"back\\slash", "back\\\\slash"},
		{"caf\xc3\xa9 \xe2\x80\xae"
		 "evil",
			"caf\xc3\xa9 \\xe2\\x80\\xae"
			"evil"},
		{"c1\xc2\x9b", "c1\\xc2\\x9b"},
	};
	// Each case is stored under its index, "0", "1" and so on, so one database serves both loops.
	Records records;
	for (size_t i = 0; i < cases.size(); ++i)
		records[std::to_string(i)] = cases[i].data;
	make_database(file, records);
	for (size_t i = 0; i < cases.size(); ++i) {
		Outcome piped = run_dbmtool({file, "get", std::to_string(i)});
		EXPECT_EQ(piped.out, cases[i].data) << i;
		Outcome shown = run_dbmtool(
			{file, "get", std::to_string(i)}, Launch().with_terminal(Terminal::standard_output));
		EXPECT_EQ(shown.status, 0);
		EXPECT_EQ(shown.terminal, cases[i].on_terminal + "\r\n") << i;
	}
}

// Exit status 4 tells a lock that outlasted the wait from any other
// failure, so that a script may try again.
TEST_F(Conventions, ALockedDatabaseIsReportedWithTheWaitAndAStatusOfItsOwn)
{
	make_database(file, {{"k", "v"}});
	// Keeps a write transaction open from here until release, so each writing command below meets
	// the lock.
	TransactionHolder holder(file);
	// The second member is the wait as the message prints it: --wait=0.2 gives "0.2 s". Waits are
	// zero or a fraction of a second to keep the test short. The last row deletes two keys, which
	// must report the lock just as one does.
	const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
		{{"--wait", "0", file, "put", "k", "w"}, "0 s"},
		{{file, "delete", "k", "--wait=0.2"}, "0.2 s"},
		{{file, "load", "--wait", "0"}, "0 s"},
		{{file, "compact", "--wait", "0.1"}, "0.1 s"},
		{{file, "delete", "k", "j", "--wait=0"}, "0 s"},
	};
	for (const auto &[args, waited] : cases) {
		Outcome outcome = run_dbmtool(args, Launch().reading("k\tw\n"));
		EXPECT_EQ(outcome.status, 4) << testing::PrintToString(args);
		EXPECT_EQ(outcome.err,
			"dbmtool: " + file +
				".db: another process is writing the "
				"database; gave up after waiting " +
				waited + " (see --wait)\n")
			<< testing::PrintToString(args);
	}
	// A reader is not held up by the open transaction even with no wait allowed, and sees the data
	// committed before it.
	Outcome read = run_dbmtool({file, "get", "k", "--wait", "0"});
	EXPECT_EQ(read.status, 0) << read.err;
	EXPECT_EQ(read.out, "v");
	// A copy reads one snapshot in a read group, which waits for no writer.
	Outcome copy = run_dbmtool({file, "copy", dir / "copy", "--wait=0"});
	EXPECT_EQ(copy.status, 0) << copy.err;
	EXPECT_EQ(read_database(dir / "copy"), (Records{{"k", "v"}}));
	EXPECT_TRUE(holder.release());
	// The holder's own record appears once it has committed, and "k" still has its old data
	// because none of the refused commands took effect.
	EXPECT_EQ(read_database(file), (Records{{"holder", "1"}, {"k", "v"}}));
}

TEST_F(Conventions, LoadAndDumpShowProgressOnlyOnATerminal)
{
	std::string input;
	for (int i = 0; i < 5000; ++i)
		input += "key" + std::to_string(i) + "\tvalue\n";

	// Neither stream is a terminal in these two runs, so standard error must stay empty; the
	// dump's output is kept to compare with the one below.
	Outcome quiet_load = run_dbmtool({file, "load"}, Launch().reading(input));
	EXPECT_EQ(quiet_load.status, 0);
	EXPECT_EQ(quiet_load.err, "");
	Outcome quiet_dump = run_dbmtool({file, "dump"});
	EXPECT_EQ(quiet_dump.status, 0);
	EXPECT_EQ(quiet_dump.err, "");

	std::string copy = dir / "copy";
	Outcome load = run_dbmtool({copy, "load"}, Launch().reading(input).with_terminal(Terminal::standard_error));
	EXPECT_EQ(load.status, 0);
	// Searched for rather than compared whole, because the elapsed time varies and earlier
	// progress drawings may stand before it.
	EXPECT_NE(load.terminal.find("dbmtool: loaded 5000 records in "), std::string::npos) << load.terminal;
	Outcome dump = run_dbmtool({copy, "dump"}, Launch().with_terminal(Terminal::standard_error));
	EXPECT_EQ(dump.status, 0);
	// Progress goes to standard error only, so the dump is the same bytes with or without it.
	EXPECT_EQ(dump.out, quiet_dump.out);
	EXPECT_NE(dump.terminal.find("dbmtool: dumped 5000 records in "), std::string::npos) << dump.terminal;

	// With the records on the terminal, a progress line would be in their way.
	Outcome dump_on_terminal = run_dbmtool({copy, "dump"}, Launch().with_terminal(Terminal::standard_output));
	EXPECT_EQ(dump_on_terminal.terminal.find("dumped"), std::string::npos);

	// Covers both spellings of the option, before FILE and after the command. The load stores the
	// same records again, which replaces them without error.
	for (const std::vector<std::string> &args :
		{std::vector<std::string>{"-q", copy, "load"}, {copy, "dump", "--quiet"}}) {
		Outcome quiet = run_dbmtool(args, Launch().reading(input).with_terminal(Terminal::standard_error));
		EXPECT_EQ(quiet.status, 0) << testing::PrintToString(args);
		EXPECT_EQ(quiet.terminal, "") << testing::PrintToString(args);
	}
}

// Enough records for the progress line to be drawn before the bad line.
TEST_F(Conventions, AFailedLoadsErrorStandsOnALineOfItsOwn)
{
	std::string input;
	for (int i = 0; i < 400000; ++i)
		input += "key" + std::to_string(i) + "\tv\n";
	// Follows 400000 good lines, hence the line number 400001 in the error.
	input += "bad line\n";
	Outcome load = run_dbmtool({file, "load"}, Launch().reading(input).with_terminal(Terminal::standard_error));
	EXPECT_EQ(load.status, 3);
	std::string error = "dbmtool: standard input: line 400001: no tab between key and data\r\n";
	// Has to be an ASSERT: the subtraction below would wrap around if the terminal's text were
	// shorter than the error.
	ASSERT_TRUE(load.terminal.ends_with(error)) << load.terminal;
	std::string before = load.terminal.substr(0, load.terminal.size() - error.size());
	// What precedes the error is either nothing, when no progress was drawn, or ends by returning
	// to the first column and erasing the line. Otherwise the error would be printed behind the
	// remains of the progress line.
	EXPECT_TRUE(before.empty() || before.ends_with("\r\033[K")) << before;
	// The records read before the bad line are gone too, along with the database made for them.
	EXPECT_FALSE(std::filesystem::exists(file + ".db"));
}

}  // namespace
