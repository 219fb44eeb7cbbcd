// SPDX-License-Identifier: MIT
// Making, migrating and emptying the tables of a database file, and the
// sizes that decide where a record's data goes.
#include "file_db.h"
#include "file_schema.h"

#include <string>
#include <vector>

namespace {

// What a records row adds to its key and data: the record header, with
// its size and two column types as varints of up to five bytes each.
constexpr size_t row_overhead = 16;

int step_once(sqlite3 *conn, const char *sql, const std::string &key, sqlite3_int64 *id) noexcept
{
	sqlite3_stmt *raw = nullptr;
	int rc = sqlite3_prepare_v2(conn, sql, -1, &raw, nullptr);
	Statement stmt(raw);
	if (rc == SQLITE_OK)
		rc = sqlite3_bind_blob64(raw, 1, key.data(), key.size(), SQLITE_STATIC);
	if (rc == SQLITE_OK && id != nullptr)
		rc = sqlite3_bind_int64(raw, 2, *id);
	if (rc == SQLITE_OK)
		rc = sqlite3_step(raw);
	return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// The keys of the records whose rows overflow their page.
int keys_of_large_rows(sqlite3 *conn, size_t inline_limit, std::vector<std::string> &keys)
{
	sqlite3_stmt *raw = nullptr;
	int rc = sqlite3_prepare_v2(conn,
		"SELECT key FROM records WHERE length(key) + length(data) > ?1", -1, &raw, nullptr);
	Statement stmt(raw);
	if (rc == SQLITE_OK)
		rc = sqlite3_bind_int64(raw, 1, static_cast<sqlite3_int64>(inline_limit));
	while (rc == SQLITE_OK && (rc = sqlite3_step(raw)) == SQLITE_ROW) {
		keys.emplace_back();
		file_db_append_column(keys.back(), raw, 0);
		rc = SQLITE_OK;
	}
	return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

}  // namespace

int file_layout_create(sqlite3 *conn) noexcept
{
	std::string sql = std::string(records_table_sql) + ";" + large_data_table_sql + ";" + mark_schema_sql;
	return file_db_exec(conn, sql.c_str());
}

// Version 1 to 2: the large_data table, and the data of every row that
// overflows its page moved there.
int file_layout_migrate(sqlite3 *conn, int version, size_t inline_limit)
{
	if (version == schema_version)
		return SQLITE_OK;
	int rc = file_db_exec(conn, large_data_table_sql);
	std::vector<std::string> keys;
	if (rc == SQLITE_OK)
		rc = keys_of_large_rows(conn, inline_limit, keys);
	for (size_t i = 0; rc == SQLITE_OK && i < keys.size(); i++) {
		rc = step_once(conn, "INSERT INTO large_data(data) SELECT data FROM records WHERE key = ?1",
			keys[i], nullptr);
		sqlite3_int64 id = sqlite3_last_insert_rowid(conn);
		if (rc == SQLITE_OK)
			rc = step_once(conn, "UPDATE records SET data = ?2 WHERE key = ?1", keys[i], &id);
	}
	return rc == SQLITE_OK ? file_db_exec(conn, mark_schema_sql) : rc;
}

int file_layout_truncate(sqlite3 *conn) noexcept
{
	return file_db_exec(conn, "DELETE FROM records; DELETE FROM large_data");
}

size_t file_layout_inline_limit(sqlite3 *conn) noexcept
{
	// SQLite keeps at most (usable - 12) * 64 / 255 - 23 bytes of an index
	// b-tree cell on its page, and a WITHOUT ROWID table is one.
	sqlite3_stmt *raw = nullptr;
	long usable = 0;
	if (sqlite3_prepare_v2(conn, "PRAGMA page_size", -1, &raw, nullptr) == SQLITE_OK &&
	    sqlite3_step(raw) == SQLITE_ROW)
		usable = sqlite3_column_int(raw, 0);
	sqlite3_finalize(raw);
	long local = (usable - 12) * 64 / 255 - 23 - static_cast<long>(row_overhead);
	return local > 0 ? static_cast<size_t>(local) : 0;
}

size_t file_layout_record_limit(sqlite3 *conn) noexcept
{
	int length = sqlite3_limit(conn, SQLITE_LIMIT_LENGTH, -1);
	return length > static_cast<int>(row_overhead) ? static_cast<size_t>(length) - row_overhead : 0;
}
