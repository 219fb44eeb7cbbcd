// SPDX-License-Identifier: MIT
#include "file_content.h"

#include "file_open_error.h"
#include "file_schema.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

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
	{2, {{"table", "records", "records", records_table_sql},
		{"table", "large_data", "large_data", large_data_table_sql}}},
};
static_assert(schema_version == 2, "layouts lists every version");

int query_int(sqlite3 *conn, const char *sql, int *value) noexcept
{
	sqlite3_stmt *raw = nullptr;
	int rc = sqlite3_prepare_v2(conn, sql, -1, &raw, nullptr);
	Statement stmt(raw);
	if (rc != SQLITE_OK)
		return rc;
	rc = sqlite3_step(raw);
	if (rc != SQLITE_ROW)
		return rc == SQLITE_DONE ? SQLITE_CORRUPT : rc;
	*value = sqlite3_column_int(raw, 0);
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
	sqlite3_stmt *raw = nullptr;
	int rc = sqlite3_prepare_v2(conn, "SELECT type, name, tbl_name, sql FROM sqlite_schema", -1, &raw, nullptr);
	Statement stmt(raw);
	while (rc == SQLITE_OK && (rc = sqlite3_step(raw)) == SQLITE_ROW) {
		const char *sql = sqlite3_column_type(raw, 3) != SQLITE_NULL ? file_column_text(raw, 3) : nullptr;
		rows.push_back(schema_key(file_column_text(raw, 0), file_column_text(raw, 1), file_column_text(raw, 2), sql));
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

}  // namespace

bool file_is_damage(int rc) noexcept
{
	return (rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB;
}

const char *file_column_text(sqlite3_stmt *stmt, int column) noexcept
{
	const unsigned char *text = sqlite3_column_text(stmt, column);
	return text != nullptr ? reinterpret_cast<const char *>(text) : "";
}

Content file_content_of(sqlite3 *conn, int &version)
{
	std::vector<std::string> rows;
	int id = 0;
	version = 0;
	int rc = read_schema(conn, rows);
	if ((rc & 0xff) == SQLITE_NOTADB)
		return Content::foreign;
	if (rc == SQLITE_OK)
		rc = query_int(conn, "PRAGMA application_id", &id);
	if (rc == SQLITE_OK)
		rc = query_int(conn, "PRAGMA user_version", &version);
	if (file_is_damage(rc))
		return Content::damaged;
	if (rc != SQLITE_OK)
		refuse_sqlite(conn, rc);
	if (rows.empty() && id == 0 && version == 0)
		return Content::empty;
	return id == application_id && is_layout(version, rows) ? Content::ours : Content::foreign;
}
