// SPDX-License-Identifier: MIT
// load --replace and copy --replace: a new database built apart, which
// takes the name of the one there, if any, in one step; handles open on
// the old one read on in it.
#include "records.h"
#include "run_dbmtool.h"
#include "../support/temp_dir.h"
#include "../test_support.h"

#include <ndbm/db.h>
#include <ndbm.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

class Replace : public testing::Test {
protected:
	TempDir dir;
	std::string file = dir / "db";

	// The directory holds no staged database's files.
	void expect_nothing_staged()
	{
		for (const std::string &entry : dir.entries())
			EXPECT_FALSE(entry.starts_with(".ndbm-")) << entry;
	}
};

TEST_F(Replace, LoadReplaceLeavesTheDumpsRecordsAlone)
{
	make_database(file, {{"old", "1"}, {"older", "2"}});
	Outcome load = run_dbmtool({file, "load", "--replace", "-"}, Launch().reading("new\t3\n"));
	ASSERT_EQ(load.status, 0) << load.err;
	EXPECT_EQ(read_database(file), (Records{{"new", "3"}}));
	// A load that fails replaces nothing.
	Outcome bad = run_dbmtool({file, "load", "--replace", "-"}, Launch().reading("a\t1\nbad\n"));
	EXPECT_EQ(bad.status, 3);
	EXPECT_EQ(bad.err, "dbmtool: standard input: line 2: no tab between key and data\n");
	EXPECT_EQ(read_database(file), (Records{{"new", "3"}}));
	// Where there is no database, the load makes one.
	Outcome fresh = run_dbmtool({dir / "fresh", "load", "--replace", "-"}, Launch().reading("k\tv\n"));
	ASSERT_EQ(fresh.status, 0) << fresh.err;
	EXPECT_EQ(read_database(dir / "fresh"), (Records{{"k", "v"}}));
	expect_nothing_staged();
}

TEST_F(Replace, CopyReplaceReplacesTheDestinationWithOneSnapshot)
{
	make_database(file, {{"a", "1"}, {"b", "2"}});
	make_database(dir / "dest", {{"old", "x"}});
	Outcome copy = run_dbmtool({file, "copy", "--replace", dir / "dest"});
	ASSERT_EQ(copy.status, 0) << copy.err;
	EXPECT_EQ(read_database(dir / "dest"), (Records{{"a", "1"}, {"b", "2"}}));
	Outcome itself = run_dbmtool({file, "copy", "--replace", file});
	ASSERT_EQ(itself.status, 0) << itself.err;
	EXPECT_EQ(read_database(file), (Records{{"a", "1"}, {"b", "2"}}));
	// A file that is no database of this library is never replaced.
	write_file(dir / "text.db", "text\n");
	Outcome text = run_dbmtool({file, "copy", "--replace", dir / "text.db"});
	EXPECT_EQ(text.status, 3);
	EXPECT_EQ(text.err,
		"dbmtool: " + dir / "text.db" +
			": not a database of this library; --replace replaces only a database\n");
	EXPECT_EQ(read_file(dir / "text.db"), "text\n");
	expect_nothing_staged();
}

// An engine that cannot replace a database in one step says so, and
// nothing changes; one that can replaces it.
TEST_F(Replace, AnEngineThatCannotReplaceSaysSo)
{
#ifndef NDBM_TEST_LMDB
	GTEST_SKIP() << "the LMDB engine is not built";
#endif
	std::string lmdb = "lmdb://" + dir / "l";
	ASSERT_EQ(run_dbmtool({lmdb, "put", "old", "1"}).status, 0);
	make_database(file, {{"a", "1"}});
	Outcome copy = run_dbmtool({file, "copy", "--replace", lmdb});
	if (copy.status == 0) {
		EXPECT_EQ(read_database(lmdb), (Records{{"a", "1"}}));
	} else {
		EXPECT_EQ(copy.status, 3);
		EXPECT_EQ(copy.err,
			"dbmtool: " + dir / "l.db" +
				": the lmdb engine cannot replace a database in one step, as --replace does; nothing "
				"was changed\n");
		EXPECT_EQ(read_database(lmdb), (Records{{"old", "1"}}));
	}
}

// A handle open on the old database in the middle of a walk walks on in
// it, whole; a new handle finds the new one; a store through an old
// handle fails with ESTALE.
TEST_F(Replace, HandlesOpenOnTheOldDatabaseReadOnInIt)
{
	Records old;
	for (int i = 0; i < 500; i++)
		old["old" + std::to_string(1000 + i)] = "o";
	make_database(file, old);
	DbmHandle reader = open_dbm(file, O_RDONLY), writer = open_dbm(file, O_RDWR);
	ASSERT_TRUE(reader && writer);
	Records walked;
	datum key = dbm_firstkey(reader.get());
	for (int i = 0; key.dptr != nullptr && i < 250; i++, key = dbm_nextkey(reader.get()))
		walked[as_string(key)] = as_string(dbm_fetch(reader.get(), key));
	Outcome load = run_dbmtool({file, "load", "--replace", "-"}, Launch().reading("new\tn\n"));
	ASSERT_EQ(load.status, 0) << load.err;
	for (; key.dptr != nullptr; key = dbm_nextkey(reader.get()))
		walked[as_string(key)] = as_string(dbm_fetch(reader.get(), key));
	EXPECT_EQ(dbm_error(reader.get()), 0);
	EXPECT_EQ(walked, old);
	errno = 0;
	EXPECT_EQ(dbm_store(writer.get(), as_datum("late"), as_datum("o"), DBM_REPLACE), -1);
	EXPECT_EQ(errno, ESTALE);
	EXPECT_EQ(read_database(file), (Records{{"new", "n"}}));
}

}  // namespace
