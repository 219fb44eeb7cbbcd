// SPDX-License-Identifier: MIT
// Records of every size beside one another, around the size where a
// record's data leaves its row for a table of its own, and database files
// of the first layout, which keeps every record's data in its row: both
// are read and written, and nothing is lost or left behind.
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
		"PRAGMA application_id=1852072557; PRAGMA user_version=1;"), SQLITE_OK);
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

}  // namespace
