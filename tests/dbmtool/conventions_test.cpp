// What dbmtool shares with every Unix tool: help, exit statuses, error
// messages, read-only opening, and output that depends on a terminal.
#include "records.h"
#include "run_dbmtool.h"
#include "../support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

namespace {

class Conventions : public testing::Test {
protected:
	TempDir dir;
	std::string file = dir / "db";
};

std::vector<std::string> entries_of(const std::string &path)
{
	std::vector<std::string> names;
	for (const auto &entry : std::filesystem::directory_iterator(path))
		names.push_back(entry.path().filename().string());
	std::sort(names.begin(), names.end());
	return names;
}

TEST_F(Conventions, HelpAndVersionGoToStandardOutput)
{
	for (const std::vector<std::string> &args :
		{std::vector<std::string>{"--help"}, {"-h"}, {file, "put", "--help"}}) {
		Outcome outcome = run_dbmtool(args);
		EXPECT_EQ(outcome.status, 0);
		EXPECT_TRUE(outcome.out.starts_with("Usage: dbmtool FILE COMMAND")) << outcome.out;
		EXPECT_EQ(outcome.err, "");
	}
	Outcome version = run_dbmtool({"--version"});
	EXPECT_EQ(version.status, 0);
	EXPECT_EQ(version.out, "dbmtool (libndbm) " DBMTOOL_VERSION "\n");
	EXPECT_FALSE(std::filesystem::exists(file + ".db"));
}

TEST_F(Conventions, UsageErrorsExitTwoAndChangeNothing)
{
	struct Case {
		std::vector<std::string> args;
		std::string reason;
	};
	const std::vector<Case> cases = {
		{{}, "missing FILE and COMMAND"},
		{{file}, "missing COMMAND"},
		{{"-x", "get", "k"}, "unknown option '-x'"},
		{{file, "fetch", "k"}, "unknown command 'fetch'"},
		{{file, "get"}, "usage: dbmtool FILE get [-e] KEY"},
		{{file, "get", "a", "b"}, "usage: dbmtool FILE get [-e] KEY"},
		{{file, "put", "k"}, "usage: dbmtool FILE put [--insert] [-e] KEY DATA|-"},
		{{file, "keys", "k"}, "usage: dbmtool FILE keys"},
		{{file, "get", "--insert", "k"}, "get: unknown option '--insert'"},
		{{file, "load", "-e"}, "load: unknown option '-e'"},
		{{file, "put", "-e", "bad\\q", "v"}, "bad backslash escape in 'bad\\q'"},
	};
	for (const Case &c : cases) {
		Outcome outcome = run_dbmtool(c.args);
		std::string trace = testing::PrintToString(c.args);
		EXPECT_EQ(outcome.status, 2) << trace;
		EXPECT_EQ(outcome.out, "") << trace;
		EXPECT_EQ(outcome.err,
			"dbmtool: " + c.reason + "\nTry 'dbmtool --help' for more information.\n")
			<< trace;
	}
	EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{});
}

TEST_F(Conventions, AFileThatIsNoDatabaseIsReportedWithItsErrno)
{
	struct Case {
		const char *what;
		void (*make)(const std::string &path);
		std::string reason;
	};
	const std::vector<Case> cases = {
		{"a directory", [](const std::string &path) { std::filesystem::create_directory(path); },
			"Is a directory"},
		{"a text file", [](const std::string &path) { write_file(path, "just some text\n"); },
			"Invalid argument"},
	};
	const std::vector<std::vector<std::string>> commands = {
		{"get", "k"}, {"put", "k", "v"}, {"delete", "k"}, {"keys"}, {"count"}, {"dump"}, {"load"}};
	for (const Case &c : cases) {
		TempDir here;
		std::string name = here / "db";
		c.make(name + ".db");
		for (const std::vector<std::string> &command : commands) {
			std::vector<std::string> args{name};
			args.insert(args.end(), command.begin(), command.end());
			Outcome outcome = run_dbmtool(args, Launch().reading("k\tv\n"));
			EXPECT_EQ(outcome.status, 3) << c.what << " " << command[0];
			EXPECT_EQ(outcome.err, "dbmtool: " + name + ": " + c.reason + "\n")
				<< c.what << " " << command[0];
		}
		EXPECT_EQ(entries_of(here.path()), std::vector<std::string>{"db.db"}) << c.what;
	}
	write_file(file + ".db", "just some text\n");
	EXPECT_EQ(run_dbmtool({file, "create"}).err, "dbmtool: " + file + ": File exists\n");
	EXPECT_EQ(read_file(file + ".db"), "just some text\n");
}

// Root passes every permission check, so the commands run as nobody.
TEST_F(Conventions, CommandsThatOnlyReadNeedNoWriteAccess)
{
	make_database(file, {{"k", "v"}});
	ASSERT_EQ(chmod((file + ".db").c_str(), 0444), 0);
	ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);

	const std::vector<std::pair<std::vector<std::string>, std::string>> reads = {
		{{"get", "k"}, "v"}, {{"keys"}, "k\n"}, {{"count"}, "1\n"}};
	for (const auto &[command, out] : reads) {
		std::vector<std::string> args{file};
		args.insert(args.end(), command.begin(), command.end());
		Outcome outcome = run_dbmtool(args, Launch().as_user_nobody());
		if (outcome.status == status_not_started)
			GTEST_SKIP() << "dbmtool cannot be run as user 65534 here";
		EXPECT_EQ(outcome.status, 0) << command[0] << ": " << outcome.err;
		EXPECT_EQ(outcome.out, out) << command[0];
	}
	Outcome dump = run_dbmtool({file, "dump"}, Launch().as_user_nobody());
	EXPECT_EQ(dump.status, 0) << dump.err;
	EXPECT_TRUE(dump.out.ends_with("\nk\tv\n")) << dump.out;

	const std::vector<std::vector<std::string>> writes = {
		{"put", "k", "w"}, {"delete", "k"}, {"load"}, {"create"}};
	for (const std::vector<std::string> &command : writes) {
		std::vector<std::string> args{file};
		args.insert(args.end(), command.begin(), command.end());
		Outcome outcome = run_dbmtool(args, Launch().reading("k\tw\n").as_user_nobody());
		EXPECT_EQ(outcome.status, 3) << command[0];
		std::string reason = command[0] == "create" ? "File exists" : "Permission denied";
		EXPECT_EQ(outcome.err, "dbmtool: " + file + ": " + reason + "\n") << command[0];
	}
	// The database with the log and index its writer left, and nothing new.
	EXPECT_EQ(entries_of(dir.path()), (std::vector<std::string>{"db.db", "db.db-shm", "db.db-wal"}));
	EXPECT_EQ(read_database(file), (Records{{"k", "v"}}));
}

TEST_F(Conventions, GetEndsTheDataWithANewlineOnlyOnATerminal)
{
	make_database(file, {{"k", "data"}});
	EXPECT_EQ(run_dbmtool({file, "get", "k"}).out, "data");
	Outcome on_terminal = run_dbmtool({file, "get", "k"}, Launch().with_terminal(Terminal::standard_output));
	EXPECT_EQ(on_terminal.status, 0);
	EXPECT_EQ(on_terminal.terminal, "data\r\n");
}

TEST_F(Conventions, LoadAndDumpShowProgressOnlyOnATerminal)
{
	std::string input;
	for (int i = 0; i < 5000; ++i)
		input += "key" + std::to_string(i) + "\tvalue\n";

	Outcome quiet_load = run_dbmtool({file, "load"}, Launch().reading(input));
	EXPECT_EQ(quiet_load.status, 0);
	EXPECT_EQ(quiet_load.err, "");
	Outcome quiet_dump = run_dbmtool({file, "dump"});
	EXPECT_EQ(quiet_dump.status, 0);
	EXPECT_EQ(quiet_dump.err, "");

	std::string copy = dir / "copy";
	Outcome load = run_dbmtool({copy, "load"}, Launch().reading(input).with_terminal(Terminal::standard_error));
	EXPECT_EQ(load.status, 0);
	EXPECT_NE(load.terminal.find("dbmtool: loaded 5000 records in "), std::string::npos)
		<< load.terminal;
	Outcome dump = run_dbmtool({copy, "dump"}, Launch().with_terminal(Terminal::standard_error));
	EXPECT_EQ(dump.status, 0);
	EXPECT_EQ(dump.out, quiet_dump.out);
	EXPECT_NE(dump.terminal.find("dbmtool: dumped 5000 records in "), std::string::npos)
		<< dump.terminal;

	// With the records on the terminal, a progress line would be in their way.
	Outcome dump_on_terminal = run_dbmtool({copy, "dump"}, Launch().with_terminal(Terminal::standard_output));
	EXPECT_EQ(dump_on_terminal.terminal.find("dumped"), std::string::npos);
}

}  // namespace
