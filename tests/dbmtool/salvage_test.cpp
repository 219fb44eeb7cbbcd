// SPDX-License-Identifier: MIT
// salvage: the records of a damaged database that can still be read,
// as a dump, with what could not be read told, and the database left as
// it is.
#include "records.h"
#include "run_dbmtool.h"
#include "../support/database_pages.h"
#include "../support/temp_dir.h"

#include <gtest/gtest.h>

#include <map>

namespace {

class Salvage : public testing::Test {
protected:
	TempDir dir;
	std::string file = dir / "db";
	std::string path = file + ".db";
	Records records;

	void SetUp() override
	{
		for (int i = 0; i < 5000; i++)
			records["key" + std::to_string(i)] = std::string(static_cast<size_t>(i % 200), 'v');
		records["large"] = std::string(100000, 'L');
		records["\t\n\\"] = "bytes a dump escapes";
		make_database(file, records);
	}

	// The names in the directory, and the bytes of the database's file and
	// log (its index changes under any reader).
	std::map<std::string, std::string> files() const
	{
		std::map<std::string, std::string> bytes;
		for (const std::string &entry : dir.entries())
			bytes[entry] = entry.ends_with("-shm") ? "" : read_file(dir / entry);
		return bytes;
	}
};

TEST_F(Salvage, AnIntactDatabaseIsSalvagedAsItsDump)
{
	Outcome dump = run_dbmtool({file, "dump"});
	ASSERT_EQ(dump.status, 0) << dump.err;
	Outcome salvage = run_dbmtool({file, "salvage"});
	EXPECT_EQ(salvage.status, 0);
	EXPECT_EQ(salvage.out, dump.out);
	EXPECT_EQ(salvage.err, "dbmtool: " + path + ": salvaged 5002 records; nothing was unreadable\n");
	Outcome to_file = run_dbmtool({file, "salvage", dir / "out.txt", "-q"});
	EXPECT_EQ(to_file.status, 0);
	EXPECT_EQ(to_file.err, "");
	EXPECT_EQ(read_file(dir / "out.txt"), dump.out);
}

// Where dump stops at the damage, salvage reads past it: every record
// it writes is one that was stored, and loads back.
TEST_F(Salvage, ADamagedDatabaseGivesBackWhatCanBeRead)
{
	std::string bytes = read_file(path);
	for (size_t page = 3; page <= page_count_of(bytes); page += 7)
		overwrite_page(bytes, page, '\x5a');
	write_file(path, bytes);
	EXPECT_EQ(run_dbmtool({file, "dump", dir / "dump.txt"}).status, 3);
	EXPECT_EQ(run_dbmtool({file, "check"}).status, 1);
	std::map<std::string, std::string> before = files();

	Outcome salvage = run_dbmtool({file, "salvage", dir / "out.txt"});
	EXPECT_EQ(salvage.status, 1);
	EXPECT_TRUE(salvage.err.starts_with("dbmtool: " + path + ": salvaged ")) << salvage.err;
	EXPECT_NE(salvage.err.find(" could not be read\n"), std::string::npos) << salvage.err;
	std::string copy = dir / "copy";
	Outcome load = run_dbmtool({copy, "load", dir / "out.txt"});
	ASSERT_EQ(load.status, 0) << load.err;
	Records salvaged = read_database(copy);
	EXPECT_GT(salvaged.size(), records.size() / 2);
	EXPECT_LT(salvaged.size(), records.size());
	for (const auto &[key, data] : salvaged)
		EXPECT_EQ(records.at(key), data) << key;
	std::map<std::string, std::string> after = files();
	after.erase("out.txt");
	for (const char *name : {"copy.db", "copy.db-ndbm", "copy.db-shm", "copy.db-wal"})
		after.erase(name);
	EXPECT_EQ(after, before) << "salvage changed the damaged database";
}

TEST_F(Salvage, NothingButARecordsDumpIsWritten)
{
	std::map<std::string, std::string> before = files();
	Outcome over = run_dbmtool({file, "salvage", path});
	EXPECT_EQ(over.status, 3);
	EXPECT_EQ(over.err, "dbmtool: " + path + ": is the database itself; write the dump to another file\n");
	EXPECT_EQ(run_dbmtool({file, "dump", path}).status, 3);
	EXPECT_EQ(files(), before);

	write_file(dir / "text.db", "just some text\n");
	Outcome text = run_dbmtool({dir / "text", "salvage"});
	EXPECT_EQ(text.status, 3);
	EXPECT_EQ(text.out, "");
	EXPECT_EQ(text.err, "dbmtool: " + dir / "text.db" + ": not a database of this library\n");
	Outcome missing = run_dbmtool({dir / "missing", "salvage"});
	EXPECT_EQ(missing.status, 3);
	EXPECT_EQ(missing.out, "");
	EXPECT_EQ(missing.err, "dbmtool: " + dir / "missing.db" + ": No such file or directory\n");
}

}  // namespace
