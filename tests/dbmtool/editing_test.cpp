// SPDX-License-Identifier: MIT
// Changing records in bulk, and what a new user trips on: delete
// --prefix, all or nothing; load --insert, which counts what it skips;
// a put into an empty file; a damaged database's messages; and copy,
// whose plain destination takes the source's engine.
#include "records.h"
#include "run_dbmtool.h"
#include "../support/database_pages.h"
#include "../support/temp_dir.h"
#include "../support/transaction_holder.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

class Editing : public testing::TestWithParam<std::string> {
protected:
	void SetUp() override { name = GetParam() + (dir / "db"); }

	void load(const Records &records)
	{
		std::string text;
		for (const auto &[key, data] : records)
			text += key + "\t" + data + "\n";
		Outcome loaded = run_dbmtool({name, "load"}, Launch().reading(text));
		ASSERT_EQ(loaded.status, 0) << loaded.err;
	}

	TempDir dir;
	std::string name;
	std::string path = dir / "db.db";
};

TEST_P(Editing, DeleteOfAPrefixRemovesItsRecordsAndNoOther)
{
	load({{"tmp", "t"}, {"tmp:1", "1"}, {"tmp:2", "2"}, {"tmp:2:x", "3"}, {"tmp;", "4"}, {"u", "5"}});
	Outcome deleted = run_dbmtool({name, "delete", "--prefix", "tmp:"});
	EXPECT_EQ(deleted.status, 0) << deleted.err;
	EXPECT_EQ(deleted.err, "dbmtool: " + path + ": deleted 3 records\n");
	EXPECT_EQ(run_dbmtool({name, "keys"}).out, "tmp\ntmp;\nu\n");
	Outcome none = run_dbmtool({name, "delete", "--prefix", "nothing", "-q"});
	EXPECT_EQ(none.status, 0);
	EXPECT_EQ(none.err, "");
	Outcome escaped = run_dbmtool({name, "delete", "-e", "--prefix", "tm\\x70"});
	EXPECT_EQ(escaped.err, "dbmtool: " + path + ": deleted 2 records\n");
	EXPECT_EQ(run_dbmtool({name, "keys"}).out, "u\n");
}

// A load with --insert stores the records whose keys hold nothing, the
// first of two with the same key, and says how many it skipped.
TEST_P(Editing, LoadWithInsertKeepsWhatIsStored)
{
	load({{"a", "old"}, {"b", "old"}});
	Outcome loaded = run_dbmtool(
		{name, "load", "--insert"}, Launch().reading("a\tnew\nc\tnew\nc\tsecond\nd\tnew\nb\tnew\n"));
	EXPECT_EQ(loaded.status, 0) << loaded.err;
	EXPECT_EQ(loaded.err, "dbmtool: " + path + ": stored 2 records, skipped 3 records whose key held one\n");
	EXPECT_EQ(run_dbmtool({name, "get", "--prefix", ""}).out,
		"# dbmtool dump 1: a record a line, KEY<tab>DATA, escaped; see dbmtool(1)\n"
		"a\told\nb\told\nc\tnew\nd\tnew\n");
	Outcome quiet = run_dbmtool({name, "load", "--insert", "-q"}, Launch().reading("a\tx\n"));
	EXPECT_EQ(quiet.status, 0);
	EXPECT_EQ(quiet.err, "");

	// Into a database that does not exist yet.
	std::string fresh = GetParam() + (dir / "fresh");
	Outcome created = run_dbmtool({fresh, "load", "--insert"}, Launch().reading("k\t1\nk\t2\n"));
	EXPECT_EQ(created.status, 0) << created.err;
	EXPECT_EQ(created.err,
		"dbmtool: " + dir / "fresh.db" + ": stored 1 record, skipped 1 record whose key held one\n");
	EXPECT_EQ(run_dbmtool({fresh, "get", "k"}).out, "1");
}

INSTANTIATE_TEST_SUITE_P(Engines, Editing, testing::Values("", "lmdb://"),
	[](const testing::TestParamInfo<std::string> &info) { return info.param.empty() ? "file" : "lmdb"; });

class Surprises : public testing::Test {
protected:
	TempDir dir;
	std::string file = dir / "db";
	std::string path = file + ".db";
};

// A delete of a prefix is one group: when its commit fails (the file
// size limit keeps the log from growing) or the database stays locked,
// every record is still there.
TEST_F(Surprises, ADeleteOfAPrefixThatFailsDeletesNothing)
{
	Records records;
	for (int i = 0; i < 2000; i++)
		records["tmp:" + std::to_string(i)] = std::string(200, 'd');
	records["keep"] = "k";
	make_database(file, records);
	Outcome limited = run_dbmtool({file, "delete", "--prefix", "tmp:"}, Launch().writing_at_most(65536));
	EXPECT_EQ(limited.status, 3);
	EXPECT_NE(limited.err.find("File too large"), std::string::npos) << limited.err;
	EXPECT_EQ(read_database(file), records);
	{
		TransactionHolder holder(file);
		Outcome locked = run_dbmtool({file, "delete", "--prefix", "tmp:", "--wait", "0.2"});
		EXPECT_EQ(locked.status, 4) << locked.err;
	}
	EXPECT_EQ(read_database(file).size(), records.size() + 1);  // and the holder's record
}

// An empty file is an empty database to a command that creates one, as
// it is to dbm_open with O_CREAT.
TEST_F(Surprises, PutAndLoadTakeAnEmptyFileAsAnEmptyDatabase)
{
	write_file(path, "");
	Outcome put = run_dbmtool({file, "put", "k", "v"});
	EXPECT_EQ(put.status, 0) << put.err;
	std::filesystem::remove(path);
	write_file(path, "");
	Outcome loaded = run_dbmtool({path, "load"}, Launch().reading("a\t1\n"));
	EXPECT_EQ(loaded.status, 0) << loaded.err;
	EXPECT_EQ(read_database(file), (Records{{"a", "1"}}));
	// A read still finds no database in it.
	write_file(dir / "empty.db", "");
	EXPECT_EQ(run_dbmtool({dir / "empty", "get", "k"}).err,
		"dbmtool: " + dir / "empty.db" + ": not a database of this library\n");
}

// A call that finds the database damaged says what to run next.
TEST_F(Surprises, ADamagedDatabasePointsToCheckAndSalvage)
{
	Records records;
	for (int i = 0; i < 3000; i++)
		records["k" + std::to_string(10000 + i)] = std::string(100, 'v');
	make_database(file, records);
	std::string bytes = read_file(path);
	for (size_t page = 3; page <= page_count_of(bytes); page += 5)
		overwrite_page(bytes, page, '\x5a');
	write_file(path, bytes);
	std::string hint = "dbmtool: " + path + ": Input/output error; the database may be damaged: 'dbmtool " + path +
		" check' tells, and 'dbmtool " + path + " salvage' writes what can still be read\n";
	for (const std::vector<std::string> &command : {std::vector<std::string>{"count"}, {"keys"}}) {
		Outcome outcome = run_dbmtool({file, command[0]}, Launch().writing_to("/dev/null"));
		EXPECT_EQ(outcome.status, 3) << command[0];
		EXPECT_EQ(outcome.err, hint) << command[0];
	}
	Outcome check = run_dbmtool({file, "check"});
	EXPECT_EQ(check.status, 1);
	EXPECT_EQ(check.err, "dbmtool: " + path + ": damaged: Input/output error\n");
}

// A plain destination gets the source's engine; a name that names an
// engine gets that one.
TEST_F(Surprises, ACopyKeepsItsSourcesEngine)
{
	std::string lmdb = "lmdb://" + dir / "lm";
	ASSERT_EQ(run_dbmtool({lmdb, "put", "k", "v"}).status, 0);
	struct Case {
		std::string source, destination, engine;
	};
	const std::vector<Case> cases = {
		{lmdb, dir / "plain", "lmdb"},
		{lmdb, dir / "named.db", "lmdb"},
		{dir / "lm", dir / "by-file", "lmdb"},
		{dir / "plain", dir / "again", "lmdb"},
		{lmdb, "lmdb://" + dir / "explicit", "lmdb"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.destination);
		Outcome copy = run_dbmtool({c.source, "copy", c.destination});
		ASSERT_EQ(copy.status, 0) << copy.err;
		Outcome info = run_dbmtool({c.destination, "info"});
		EXPECT_NE(info.out.find("\nengine: " + c.engine + "\n"), std::string::npos) << info.out;
		EXPECT_EQ(run_dbmtool({c.destination, "get", "k"}).out, "v");
	}
	make_database(file, {{"k", "v"}});
	ASSERT_EQ(run_dbmtool({file, "copy", dir / "file-copy"}).status, 0);
	EXPECT_NE(run_dbmtool({dir / "file-copy", "info"}).out.find("\nengine: sqlite\n"), std::string::npos);
}

}  // namespace
