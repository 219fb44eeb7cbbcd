// SPDX-License-Identifier: MIT
// The layouts of a database file of this library, each marked by its
// application_id and its user_version, as SQL text.  These texts are the
// `sql` column of the file's sqlite_schema rows exactly as they stand.
//
// Version 1: one table of records, each row a key and its data.
// Version 2: the same table, and large_data.  A record whose row would
// overflow its b-tree page keeps its data in a row of large_data and the
// integer id of that row in records.data; every other record keeps its
// data in records.data as a blob.  A version 1 file is a version 2 file
// without large data and without the large_data table.
#pragma once

// "ndbm"
constexpr int application_id = 0x6e64626d;
constexpr int schema_version = 2;

constexpr const char records_table_sql[] =
	"CREATE TABLE records(key BLOB PRIMARY KEY NOT NULL, data BLOB NOT NULL) WITHOUT ROWID";
constexpr const char large_data_table_sql[] =
	"CREATE TABLE large_data(id INTEGER PRIMARY KEY, data BLOB NOT NULL)";

// Marks a file as holding schema_version.
constexpr const char mark_schema_sql[] =
	"PRAGMA application_id=1852072557;"
	"PRAGMA user_version=2";
static_assert(application_id == 1852072557 && schema_version == 2, "mark_schema_sql spells them out");
