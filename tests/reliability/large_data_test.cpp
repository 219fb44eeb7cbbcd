// SPDX-License-Identifier: MIT
// Records of every size beside one another, around the size where a
// record's data leaves its row for a table of its own, and database files
// of the first layout, which keeps every record's data in its row: both
// are read and written, and nothing is lost or left behind.  Files
// crafted so that records and large-data rows do not pair one to one
// are damage to db_check, and no store or delete in them destroys a
// record it was not given.
#include "database_contents.h"
#include "records.h"
#include "sqlite_query.h"

#include "../test_support.h"

#include <ndbm/db.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace {

// What a walk through the seq slot hands out, data and all.
Records walk_with_data(DB *db)
{
	Records found;
	DBT key{}, data{};
	for (int status = db->seq(db, &key, &data, DB_SEQ_FIRST); status == 0;
		status = db->seq(db, &key, &data, DB_SEQ_NEXT))
		found.emplace(std::string(static_cast<const char *>(key.data), key.size),
			std::string(static_cast<const char *>(data.data), data.size));
	return found;
}

class Sqlite {
public:
	explicit Sqlite(const std::string &path) { sqlite3_open(path.c_str(), &conn_); }
	Sqlite(const Sqlite &) = delete;
	Sqlite &operator=(const Sqlite &) = delete;
	~Sqlite() { sqlite3_close(conn_); }

	int exec(const std::string &sql) { return sqlite3_exec(conn_, sql.c_str(), nullptr, nullptr, nullptr); }
	int insert(const std::string &key, const std::string &data)
	{
		sqlite3_stmt *stmt = nullptr;
		int rc = sqlite3_prepare_v2(conn_, "INSERT INTO records VALUES(?1, ?2)", -1, &stmt, nullptr);
		if (rc == SQLITE_OK) {
			sqlite3_bind_blob(stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
			sqlite3_bind_blob(stmt, 2, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
			rc = sqlite3_step(stmt) == SQLITE_DONE ? SQLITE_OK : SQLITE_ERROR;
		}
		sqlite3_finalize(stmt);
		return rc;
	}

private:
	sqlite3 *conn_ = nullptr;
};

// The rows of large_data that no record names.
std::string orphaned_large_data(const std::string &path)
{
	return first_value(path,
		"SELECT count(*) FROM large_data WHERE id NOT IN "
		"(SELECT data FROM records WHERE typeof(data) = 'integer')");
}

class ReliabilityLargeData : public testing::Test {
protected:
	TempDir dir;
	std::string file = dir / "db";
	std::string path = file + ".db";
	Records model;

	void store(DBM *db, const std::string &key, const std::string &data, int mode = DBM_REPLACE)
	{
		int status = dbm_store(db, as_datum(key), as_datum(data), mode);
		bool exists = model.count(key) != 0;
		ASSERT_EQ(status, mode == DBM_INSERT && exists ? 1 : 0) << key << ": " << std::strerror(errno);
		if (mode != DBM_INSERT || !exists)
			model[key] = data;
	}

	void remove(DBM *db, const std::string &key)
	{
		ASSERT_EQ(dbm_delete(db, as_datum(key)), model.erase(key) != 0 ? 0 : -1) << key;
	}

	void expect_contents(DBM *db)
	{
		EXPECT_EQ(first_difference(read_all(db).value_or(Records{}), model), "");
		EXPECT_EQ(first_difference(walk_with_data(db), model), "");
	}
};

TEST_F(ReliabilityLargeData, RecordsOfEverySizeRoundTripBesideOneAnother)
{
	DbmHandle db = open_dbm(file);
	ASSERT_NE(db, nullptr);
	DBM *h = db.get();
	for (int i = 0; i < 40; i++)
		store(h, "n" + std::to_string(i), "small");
	// Around a page's worth of key and data, where the data leaves its row.
	for (size_t size = 900; size < 1100; size += 7)
		store(h, "edge" + std::to_string(size), tagged_bytes(size, size));
	store(h, std::string(1500, 'K'), "a large key");
	store(h, "n20-large", tagged_bytes(1, 3 << 20));
	expect_contents(h);
	// Large over large, small over large, large over small, in both modes.
	store(h, "n20-large", tagged_bytes(2, 2 << 20));
	store(h, "n20-large", tagged_bytes(3, 100), DBM_INSERT);
	store(h, "edge1005", tagged_bytes(4, 1 << 20));
	store(h, "edge907", "small again");
	store(h, "n21", tagged_bytes(5, 500000));
	store(h, "n21", "small", DBM_INSERT);
	store(h, "fresh-large", tagged_bytes(6, 70000), DBM_INSERT);
	remove(h, "edge1096");
	remove(h, "n20-large");
	remove(h, "not-there");
	expect_contents(h);
	ASSERT_EQ(db_begin(h), 0);
	store(h, "group-large", tagged_bytes(7, 200000));
	store(h, "n22", tagged_bytes(8, 300000));
	remove(h, "fresh-large");
	ASSERT_EQ(db_commit(h), 0);
	db.reset();
	db = open_dbm(file, O_RDONLY);
	ASSERT_NE(db, nullptr);
	expect_contents(db.get());
	EXPECT_EQ(orphaned_large_data(path), "0");
}

// A file as the first layout made it: one table, every record's data in
// its row, closed in rollback-journal mode.
void make_first_layout_file(const std::string &path, Records &model)
{
	Sqlite old(path);
	ASSERT_EQ(old.exec("CREATE TABLE records(key BLOB PRIMARY KEY NOT NULL, data BLOB NOT NULL) WITHOUT ROWID;"
			   "PRAGMA application_id=1852072557; PRAGMA user_version=1;"),
		SQLITE_OK);
	for (int i = 0; i < 30; i++) {
		std::string key = "old" + std::to_string(i), data = tagged_bytes(i, i % 5 == 0 ? 200000 : 20 + i);
		ASSERT_EQ(old.insert(key, data), SQLITE_OK);
		model[key] = data;
	}
}

TEST_F(ReliabilityLargeData, FilesOfTheFirstLayoutOpenReadAndWrite)
{
	make_first_layout_file(path, model);
	{
		DbmHandle reader = open_dbm(file, O_RDONLY);
		ASSERT_NE(reader, nullptr) << std::strerror(errno);
		expect_contents(reader.get());
		EXPECT_EQ(first_value(path, "PRAGMA user_version"), "1") << "a read-only open changes nothing";
		// A writer opens it meanwhile and stores large data where the
		// reader, opened on the first layout, finds it.
		DbmHandle writer = open_dbm(file, O_RDWR);
		ASSERT_NE(writer, nullptr) << std::strerror(errno);
		expect_contents(writer.get());
		store(writer.get(), "old3", tagged_bytes(9, 400000));
		store(writer.get(), "new-large", tagged_bytes(10, 100000));
		store(writer.get(), "old5", "now small");
		remove(writer.get(), "old10");
		expect_contents(reader.get());
		expect_contents(writer.get());
	}
	EXPECT_EQ(first_value(path, "PRAGMA user_version"), "2");
	EXPECT_EQ(orphaned_large_data(path), "0");
	DbmHandle db = open_dbm(file, O_RDONLY);
	ASSERT_NE(db, nullptr);
	expect_contents(db.get());
}

// A file crafted from a sound one, with the records A, B and C of large
// data and S of small.
struct CraftedCase {
	const char *name;
	const char *sql;
	const char *unreadable;  // the record whose fetch fails, or null
};

const CraftedCase crafted_cases[] = {
	{"shared_row",
		"UPDATE records SET data = (SELECT data FROM records WHERE key = CAST('A' AS BLOB)) "
		"WHERE key = CAST('B' AS BLOB);"
		"DELETE FROM large_data WHERE id NOT IN (SELECT data FROM records WHERE typeof(data) = 'integer')",
		nullptr},
	{"missing_row", "DELETE FROM large_data WHERE id = (SELECT data FROM records WHERE key = CAST('B' AS BLOB))",
		"B"},
	{"orphan_row", "INSERT INTO large_data(data) VALUES(x'00')", nullptr},
};

void PrintTo(const CraftedCase &c, std::ostream *os)
{
	*os << c.name;
}

class ReliabilityCraftedLargeData : public ReliabilityLargeData, public testing::WithParamInterface<CraftedCase> {
protected:
	void craft(const char *sql)
	{
		{
			DbmHandle db = open_dbm(file);
			ASSERT_NE(db, nullptr);
			for (const char *key : {"A", "B", "C"})
				store(db.get(), key, tagged_bytes(key[0], 200000));
			store(db.get(), "S", "small");
		}
		Sqlite raw(path);
		ASSERT_EQ(raw.exec(sql), SQLITE_OK) << sql;
	}
};

TEST_P(ReliabilityCraftedLargeData, CheckFindsTheDamageAndTheOtherRecordsStayReadable)
{
	const CraftedCase &c = GetParam();
	craft(c.sql);
	DbmHandle db = open_dbm(file, O_RDONLY);
	ASSERT_NE(db, nullptr) << std::strerror(errno);
	errno = 0;
	EXPECT_EQ(db_check(db.get()), -1);
	EXPECT_EQ(errno, EIO);
	dbm_clearerr(db.get());
	for (const char *key : {"A", "C", "S"})
		EXPECT_EQ(as_string(dbm_fetch(db.get(), as_datum(key))), model[key]) << key;
	errno = 0;
	datum b = dbm_fetch(db.get(), as_datum("B"));
	if (c.unreadable != nullptr) {
		EXPECT_EQ(b.dptr, nullptr);
		EXPECT_EQ(errno, EIO);
	} else {
		EXPECT_NE(b.dptr, nullptr);
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, ReliabilityCraftedLargeData, testing::ValuesIn(crafted_cases),
	[](const testing::TestParamInfo<CraftedCase> &info) { return std::string(info.param.name); });

// A and B name one row: a store or delete that would free it fails with
// EIO and changes nothing, inside a group too; a record whose row is its
// own is deleted and replaced as ever.
TEST_F(ReliabilityCraftedLargeData, NoStoreOrDeleteFreesARowAnotherRecordNames)
{
	craft(crafted_cases[0].sql);
	std::string shared = model["A"];
	DbmHandle db = open_dbm(file);
	ASSERT_NE(db, nullptr);
	DBM *h = db.get();
	errno = 0;
	EXPECT_EQ(dbm_delete(h, as_datum("A")), -1);
	EXPECT_EQ(errno, EIO);
	errno = 0;
	EXPECT_EQ(dbm_store(h, as_datum("B"), as_datum("small now"), DBM_REPLACE), -1);
	EXPECT_EQ(errno, EIO);
	errno = 0;
	EXPECT_EQ(dbm_store(h, as_datum("B"), as_datum(tagged_bytes(9, 100000)), DBM_REPLACE), -1);
	EXPECT_EQ(errno, EIO);
	dbm_clearerr(h);
	ASSERT_EQ(db_begin(h), 0);
	EXPECT_EQ(dbm_delete(h, as_datum("B")), -1);
	EXPECT_EQ(errno, EIO);
	EXPECT_EQ(db_commit(h), -1);
	EXPECT_EQ(errno, EIO);
	dbm_clearerr(h);
	EXPECT_EQ(dbm_delete(h, as_datum("C")), 0);
	EXPECT_EQ(dbm_store(h, as_datum("S"), as_datum(tagged_bytes(10, 100000)), DBM_REPLACE), 0);
	EXPECT_EQ(dbm_store(h, as_datum("S"), as_datum("small again"), DBM_REPLACE), 0);
	db.reset();
	db = open_dbm(file, O_RDONLY);
	ASSERT_NE(db, nullptr);
	EXPECT_EQ(as_string(dbm_fetch(db.get(), as_datum("A"))), shared);
	EXPECT_EQ(as_string(dbm_fetch(db.get(), as_datum("B"))), shared);
	EXPECT_EQ(dbm_fetch(db.get(), as_datum("C")).dptr, nullptr);
	EXPECT_EQ(as_string(dbm_fetch(db.get(), as_datum("S"))), "small again");
}

}  // namespace
