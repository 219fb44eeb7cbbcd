// SPDX-License-Identifier: MIT
// The layouts of file_layout.h: a file is recognised by its schema rows
// and marks alone, before any statement touches its tables, so that a
// file of anyone else's runs none of its own SQL.  Making, migrating and
// emptying run inside the transaction that opens the file; the check
// reads the whole file in one read transaction of its own.
#include "file_layout.h"

#include "file_os.h"
#include "sqlite_handles.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// Marks a file as holding schema_version.
constexpr const char mark_schema_sql[] = "PRAGMA application_id=1852072557;"
					 "PRAGMA user_version=2";
static_assert(application_id == 1852072557 && schema_version == 2, "mark_schema_sql spells them out");

// What a records row adds to its key and data: the record header, with
// its size and two column types as varints of up to five bytes each.
constexpr size_t row_overhead = 16;

// A row of sqlite_schema; sql is null for an index SQLite makes itself.
struct SchemaRow {
	const char *type, *name, *tbl_name, *sql;
};

// Every layout this library has made, by user_version, as the exact
// sqlite_schema rows a file of that layout holds.  A file holding
// anything more or else, a trigger, view or index of anyone's, is not
// one of this library's databases.
const struct Layout {
	int version;
	std::vector<SchemaRow> rows;
} layouts[] = {
	{1, {{"table", "records", "records", records_table_sql}}},
	{2,
		{{"table", "records", "records", records_table_sql},
			{"table", "large_data", "large_data", large_data_table_sql}}},
};
static_assert(schema_version == 2, "layouts lists every version");

// The integer of the one row sql gives; SQLITE_CORRUPT when it gives none.
int query_int64(sqlite3 *conn, const char *sql, sqlite3_int64 &value) noexcept
{
	Statement stmt;
	int rc = prepare(conn, sql, stmt);
	if (rc == SQLITE_OK)
		rc = sqlite3_step(stmt.get());
	if (rc != SQLITE_ROW)
		return rc == SQLITE_DONE ? SQLITE_CORRUPT : rc;
	value = sqlite3_column_int64(stmt.get(), 0);
	return SQLITE_OK;
}

// One schema row as a string, so that rows sort and compare whole; a
// null sql differs from every text.
std::string schema_key(const char *type, const char *name, const char *tbl_name, const char *sql)
{
	std::string key = std::string(type) + '\0' + name + '\0' + tbl_name + '\0';
	return sql != nullptr ? key + 't' + sql : key + 'n';
}

// The rows of sqlite_schema, sorted.
int read_schema(sqlite3 *conn, std::vector<std::string> &rows)
{
	Statement stmt;
	int rc = prepare(conn, "SELECT type, name, tbl_name, sql FROM sqlite_schema", stmt);
	sqlite3_stmt *raw = stmt.get();
	while (rc == SQLITE_OK && (rc = sqlite3_step(raw)) == SQLITE_ROW) {
		const char *sql = sqlite3_column_type(raw, 3) != SQLITE_NULL ? column_text(raw, 3) : nullptr;
		rows.push_back(schema_key(column_text(raw, 0), column_text(raw, 1), column_text(raw, 2), sql));
		rc = SQLITE_OK;
	}
	std::sort(rows.begin(), rows.end());
	return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

bool is_layout(int version, const std::vector<std::string> &rows)
{
	for (const Layout &layout : layouts) {
		if (layout.version != version)
			continue;
		std::vector<std::string> expected;
		for (const SchemaRow &r : layout.rows)
			expected.push_back(schema_key(r.type, r.name, r.tbl_name, r.sql));
		std::sort(expected.begin(), expected.end());
		return rows == expected;
	}
	return false;
}

// Steps sql once, with key bound to ?1 and, when given, id to ?2.
int step_once(sqlite3 *conn, const char *sql, const std::string &key, const sqlite3_int64 *id) noexcept
{
	Statement stmt;
	int rc = prepare(conn, sql, stmt);
	if (rc == SQLITE_OK)
		rc = sqlite3_bind_blob64(stmt.get(), 1, key.data(), key.size(), SQLITE_STATIC);
	if (rc == SQLITE_OK && id != nullptr)
		rc = sqlite3_bind_int64(stmt.get(), 2, *id);
	if (rc == SQLITE_OK)
		rc = sqlite3_step(stmt.get());
	return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// The keys of the records whose rows overflow their page.
int keys_of_large_rows(sqlite3 *conn, size_t inline_limit, std::vector<std::string> &keys)
{
	Statement stmt;
	int rc = prepare(conn, "SELECT key FROM records WHERE length(key) + length(data) > ?1", stmt);
	if (rc == SQLITE_OK)
		rc = sqlite3_bind_int64(stmt.get(), 1, static_cast<sqlite3_int64>(inline_limit));
	while (rc == SQLITE_OK && (rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
		keys.emplace_back();
		append_column(keys.back(), stmt.get(), 0);
		rc = SQLITE_OK;
	}
	return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Runs PRAGMA integrity_check; SQLITE_CORRUPT when it finds anything.
int check_structure(sqlite3 *conn) noexcept
{
	Statement stmt;
	int rc = prepare(conn, "PRAGMA integrity_check(1)", stmt);
	if (rc == SQLITE_OK)
		rc = sqlite3_step(stmt.get());
	if (rc != SQLITE_ROW)
		return rc;
	const unsigned char *verdict = sqlite3_column_text(stmt.get(), 0);
	if (verdict == nullptr)
		return SQLITE_NOMEM;
	return std::strcmp(reinterpret_cast<const char *>(verdict), "ok") == 0 ? SQLITE_OK : SQLITE_CORRUPT;
}

// The file still carries this library's mark.
int check_mark(sqlite3 *conn) noexcept
{
	sqlite3_int64 id = 0;
	int rc = query_int64(conn, "PRAGMA application_id", id);
	return rc == SQLITE_OK && id != application_id ? SQLITE_NOTADB : rc;
}

// Reads every value a query gives; one that is not a blob was not
// written by this library, and no lookup by its bytes could find it.
int check_blobs(sqlite3 *conn, const char *sql) noexcept
{
	Statement stmt;
	int rc = prepare(conn, sql, stmt);
	int columns = sqlite3_column_count(stmt.get());
	while (rc == SQLITE_OK && (rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
		rc = SQLITE_OK;
		for (int column = 0; column < columns && rc == SQLITE_OK; ++column) {
			if (sqlite3_column_type(stmt.get(), column) != SQLITE_BLOB)
				rc = SQLITE_CORRUPT;
			else if (sqlite3_column_blob(stmt.get(), column) == nullptr &&
				sqlite3_column_bytes(stmt.get(), column) != 0)
				rc = SQLITE_NOMEM;
		}
	}
	return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Every record readable: its key and data blobs, or the data of a large
// record in the large_data row its records row names; and every
// large_data row named by one record, no more and no fewer.
int check_records(sqlite3 *conn) noexcept
{
	sqlite3_int64 large_tables = 0;
	int rc = query_int64(
		conn, "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = 'large_data'", large_tables);
	if (rc != SQLITE_OK)
		return rc;
	if (large_tables == 0)
		return check_blobs(conn, "SELECT key, data FROM records");
	rc = check_blobs(conn,
		"SELECT r.key, CASE typeof(r.data) WHEN 'integer' THEN l.data ELSE r.data END "
		"FROM records r LEFT JOIN large_data l ON typeof(r.data) = 'integer' AND l.id = r.data");
	sqlite3_int64 unnamed = 0, shared = 0;
	if (rc == SQLITE_OK)
		rc = query_int64(conn,
			"SELECT count(*) FROM large_data l WHERE NOT EXISTS "
			"(SELECT 1 FROM records r WHERE typeof(r.data) = 'integer' AND r.data = l.id)",
			unnamed);
	if (rc == SQLITE_OK)
		rc = query_int64(conn,
			"SELECT count(*) - count(DISTINCT data) FROM records WHERE typeof(data) = 'integer'", shared);
	return rc == SQLITE_OK && (unnamed != 0 || shared != 0) ? SQLITE_CORRUPT : rc;
}

// SQLite's journal modes, as strings that outlive any handle.
const char *journal_mode_name(const unsigned char *mode) noexcept
{
	static const char *const names[] = {"delete", "truncate", "persist", "memory", "wal", "off"};
	for (const char *name : names)
		if (mode != nullptr && std::strcmp(name, reinterpret_cast<const char *>(mode)) == 0)
			return name;
	return "unknown";
}

}  // namespace

Content content_of(sqlite3 *conn, int &version)
{
	std::vector<std::string> rows;
	sqlite3_int64 id = 0, user_version = 0;
	version = 0;
	int rc = read_schema(conn, rows);
	if ((rc & 0xff) == SQLITE_NOTADB)
		return Content::foreign;
	if (rc == SQLITE_OK)
		rc = query_int64(conn, "PRAGMA application_id", id);
	if (rc == SQLITE_OK)
		rc = query_int64(conn, "PRAGMA user_version", user_version);
	if (is_damage(rc))
		return Content::damaged;
	if (rc != SQLITE_OK)
		refuse_sqlite(conn, rc);
	version = static_cast<int>(user_version);
	if (rows.empty() && id == 0 && user_version == 0)
		return Content::empty;
	return id == application_id && is_layout(version, rows) ? Content::ours : Content::foreign;
}

int create_layout(sqlite3 *conn) noexcept
{
	int rc = exec(conn, records_table_sql);
	if (rc == SQLITE_OK)
		rc = exec(conn, large_data_table_sql);
	return rc == SQLITE_OK ? exec(conn, mark_schema_sql) : rc;
}

// Version 1 to 2: the large_data table, and the data of every row that
// overflows its page moved there.
int migrate_layout(sqlite3 *conn, int version, size_t inline_limit)
{
	if (version == schema_version)
		return SQLITE_OK;
	int rc = exec(conn, large_data_table_sql);
	std::vector<std::string> keys;
	if (rc == SQLITE_OK)
		rc = keys_of_large_rows(conn, inline_limit, keys);
	for (size_t i = 0; rc == SQLITE_OK && i < keys.size(); i++) {
		rc = step_once(
			conn, "INSERT INTO large_data(data) SELECT data FROM records WHERE key = ?1", keys[i], nullptr);
		sqlite3_int64 id = sqlite3_last_insert_rowid(conn);
		if (rc == SQLITE_OK)
			rc = step_once(conn, "UPDATE records SET data = ?2 WHERE key = ?1", keys[i], &id);
	}
	return rc == SQLITE_OK ? exec(conn, mark_schema_sql) : rc;
}

int truncate_layout(sqlite3 *conn) noexcept
{
	return exec(conn, "DELETE FROM records; DELETE FROM large_data");
}

size_t inline_limit_of(sqlite3 *conn) noexcept
{
	// SQLite keeps at most (usable - 12) * 64 / 255 - 23 bytes of an index
	// b-tree cell on its page, and a WITHOUT ROWID table is one.
	sqlite3_int64 usable = 0;
	if (query_int64(conn, "PRAGMA page_size", usable) != SQLITE_OK)
		usable = 0;
	long long local = (usable - 12) * 64 / 255 - 23 - static_cast<long long>(row_overhead);
	return local > 0 ? static_cast<size_t>(local) : 0;
}

size_t record_limit_of(sqlite3 *conn) noexcept
{
	int length = sqlite3_limit(conn, SQLITE_LIMIT_LENGTH, -1);
	return length > static_cast<int>(row_overhead) ? static_cast<size_t>(length) - row_overhead : 0;
}

int check_layout(sqlite3 *conn) noexcept
{
	int rc = check_mark(conn);
	if (rc == SQLITE_OK)
		rc = check_structure(conn);
	if (rc == SQLITE_OK)
		rc = check_records(conn);
	return rc;
}

int figures_of(sqlite3 *conn, struct db_info &info, std::string &details) noexcept
{
	Statement stmt;
	int rc = prepare(conn,
		"SELECT (SELECT count(*) FROM records), page_size, page_count, freelist_count, "
		"user_version, journal_mode FROM pragma_page_size, pragma_page_count, "
		"pragma_freelist_count, pragma_user_version, pragma_journal_mode",
		stmt);
	if (rc == SQLITE_OK)
		rc = sqlite3_step(stmt.get());
	if (rc != SQLITE_ROW)
		return rc == SQLITE_DONE ? SQLITE_CORRUPT : rc;
	sqlite3_stmt *row = stmt.get();
	auto figure = [row](int column) {
		sqlite3_int64 value = sqlite3_column_int64(row, column);
		return value > 0 ? static_cast<uint64_t>(value) : 0;
	};
	uint64_t page_size = figure(1);
	info.records = figure(0);
	info.page_size = static_cast<uint32_t>(page_size);
	info.file_bytes = figure(2) * page_size;
	info.free_bytes = figure(3) * page_size;
	info.format_version = static_cast<int>(figure(4));
	info.journal_mode = journal_mode_name(sqlite3_column_text(row, 5));
	try {
		details = "free_pages: " + std::to_string(figure(3)) +
			"\nlog_bytes: " + std::to_string(log_bytes(conn)) + "\n";
	} catch (const std::bad_alloc &) {
		return SQLITE_NOMEM;
	}
	info.details = details.c_str();
	return SQLITE_OK;
}
