// SPDX-License-Identifier: MIT
// The layouts of a database file of this library, each marked by its
// application_id and its user_version, and what the engine does with
// them: recognising a file, making its tables, bringing an older one up
// to date, checking it whole, and the sizes that decide where a record's
// data goes.
//
// Version 1: one table of records, each row a key and its data.
// Version 2: the same table, and large_data.  A record whose row would
// overflow its b-tree page keeps its data in a row of large_data and the
// integer id of that row in records.data; every other record keeps its
// data in records.data as a blob.  Each large_data row belongs to one
// record.  A version 1 file is a version 2 file without large data and
// without the large_data table.
#pragma once

#include <ndbm/db.h>
#include <sqlite3.h>

#include <cstddef>
#include <string>

// "ndbm"
constexpr int application_id = 0x6e64626d;
constexpr int schema_version = 2;

// The `sql` column of the file's sqlite_schema rows exactly as they stand.
constexpr const char records_table_sql[] =
	"CREATE TABLE records(key BLOB PRIMARY KEY NOT NULL, data BLOB NOT NULL) WITHOUT ROWID";
constexpr const char large_data_table_sql[] = "CREATE TABLE large_data(id INTEGER PRIMARY KEY, data BLOB NOT NULL)";

// What a file holds: a database of this library in one of its layouts,
// nothing yet, someone else's, or damage.
enum class Content { ours, empty, foreign, damaged };

// Reads what conn's file holds, before any statement touches its tables,
// and the layout version of a file of ours.  A database without tables
// or marks holds nothing: a new file.  Throws OpenRefused when the file
// cannot be read.
Content content_of(sqlite3 *conn, int &version);

// The tables of a new file; those of a file of an earlier version brought
// to schema_version, its large data moved out of rows longer than
// inline_limit; every record removed.  Each runs inside the transaction
// that opens the file and returns an SQLite result code.
int create_layout(sqlite3 *conn) noexcept;
int migrate_layout(sqlite3 *conn, int version, size_t inline_limit);
int truncate_layout(sqlite3 *conn) noexcept;

// The largest records row that fits its b-tree page, less what a row
// adds to its key and data; and the most bytes SQLite takes in one row.
size_t inline_limit_of(sqlite3 *conn) noexcept;
size_t record_limit_of(sqlite3 *conn) noexcept;

// db_check: the mark, SQLite's own integrity check, every record
// readable, and records and large_data rows paired one to one.  SQLite's
// result code: SQLITE_OK, damage (is_damage), or why it could not look.
int check_layout(sqlite3 *conn) noexcept;

// db_info's figures of conn's database, read in one transaction; its
// details (the free pages, the bytes of the log) are written into
// details, which info.details then points into.
int figures_of(sqlite3 *conn, struct db_info &info, std::string &details) noexcept;
