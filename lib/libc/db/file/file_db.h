// The file access method: a DB handle whose records live in an SQLite
// database file, in one table keyed by the record key in byte order.
#pragma once

#include <ndbm/db.h>

#include "sqlite_handles.h"

#include <cerrno>
#include <new>
#include <string>
#include <vector>

// The records a walk has read past its cursor, so that most walk steps
// need no query of their own.  No transaction stays open between calls.
struct ReadAhead {
	struct Record {
		size_t key, key_size, data, data_size;  // offsets and sizes in bytes
	};
	std::string bytes;
	std::vector<Record> records;
	size_t next = 0;   // the record the next step hands out
	size_t limit = 0;  // how many records the next query reads
};

// Marks a database as one of this library's ("ndbm").
constexpr int file_db_application_id = 0x6e64626d;

struct FileDb {
	DB db{};                 // the handle callers hold; db.internal is this
	Connection conn;
	Statement get, insert, replace, remove, first, next;
	std::string cursor;      // the key the walk stood on when it last read ahead
	ReadAhead ahead;
	std::string data_out;    // data of the last get
	bool walking = false;    // a walk step has returned a key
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

// Runs body, turning an exception into a failed call.
template <class Body>
int file_db_guarded(FileDb &f, Body &&body) noexcept
{
	try {
		return body();
	} catch (const std::bad_alloc &) {
		return file_db_fail(f, ENOMEM);
	} catch (...) {
		return file_db_fail(f, EIO);
	}
}

// The errno that best describes SQLite result code rc on conn.
int errno_of_sqlite(sqlite3 *conn, int rc) noexcept;

// Appends the blob in column of stmt's row to bytes and returns its size;
// throws std::bad_alloc when SQLite could not produce it.
size_t file_db_append_column(std::string &bytes, sqlite3_stmt *stmt, int column);

// Runs fixed SQL text that returns no rows.
int file_db_exec(sqlite3 *conn, const char *sql) noexcept;

// Makes what conn has committed durable on stable storage.
int file_db_sync_files(sqlite3 *conn) noexcept;

void file_db_fill_slots(FileDb &f) noexcept;

// The seq slot, and what a store or delete tells the walk: the records
// read ahead may no longer be the ones after the cursor.
int file_seq(const DB *db, DBT *key, DBT *data, unsigned int flags) noexcept;
void file_walk_forget_read_ahead(FileDb &f) noexcept;

bool db_file_failed(const DB *db) noexcept;
void db_file_clear_failure(DB *db) noexcept;
