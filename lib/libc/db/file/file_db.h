// The file access method: a DB handle whose records live in an SQLite
// database file, in one table keyed by the record key in byte order.
#pragma once

#include <db.h>

#include "sqlite_handles.h"

#include <string>

struct FileDb {
	DB db{};                 // the handle callers hold; db.internal is this
	Connection conn;
	Statement get, insert, replace, remove, first, next;
	std::string cursor;      // the key the walk stands on
	std::string key_out;     // scratch for the key a walk step reads
	std::string data_out;    // data of the last get or walk step
	bool walking = false;    // cursor holds a key
	bool readonly = false;
	bool failed = false;     // a call failed since the last clear
	bool in_transaction = false;
	int fd = -1;             // SQLite's descriptor of the database file
};

// The record behind a handle from db_file_open, or null for any other handle.
FileDb *file_db(const DB *db) noexcept;

// Marks the handle failed, sets errno and returns -1.
int file_db_fail(FileDb &f, int err) noexcept;
int file_db_fail_sqlite(FileDb &f, int rc) noexcept;

// The errno that best describes SQLite result code rc on conn.
int errno_of_sqlite(sqlite3 *conn, int rc) noexcept;

// Runs fixed SQL text that returns no rows.
int file_db_exec(sqlite3 *conn, const char *sql) noexcept;

// Makes what conn has committed durable on stable storage.
int file_db_sync_files(sqlite3 *conn) noexcept;

void file_db_fill_slots(FileDb &f) noexcept;

bool db_file_failed(const DB *db) noexcept;
void db_file_clear_failure(DB *db) noexcept;
