// SPDX-License-Identifier: MIT
// SQLite used directly, as well as it can do each job of the store, on
// the same schema, with the pragmas the file engine sets (its tuning in
// lib/libc/db/sqlite/file_handle.h and file_open.cpp): WAL,
// synchronous=NORMAL, wal_autocheckpoint=10000, journal_size_limit of
// 64 MiB, a page cache of 16 MiB, no checkpoint at close; each store or
// delete its own transaction.  So a commit survives kill -9 once it
// returns and a power cut after sync (a checkpoint, which syncs the log
// and the database).  SqliteSync::full sets synchronous=FULL instead:
// each commit syncs the log before it returns, as SQLite's users make
// every commit durable.  It reads rows in place, with no copy.  In the
// shape of NdbmStore.
#pragma once

#include "records.h"

#include "sqlite_raii.h"

#include <string>

enum class SqliteSync { normal, full };

class SqliteCeiling {
public:
	// Opens the database file at path, which must hold the table already.
	explicit SqliteCeiling(const std::string &path, SqliteSync sync = SqliteSync::normal);

	long fetch(Key &key);
	bool insert(Key &key, datum data);
	void replace(Key &key, datum data);
	bool remove(Key &key);

	// Each walk is one statement stepping through the table.
	std::size_t walk_keys();
	std::size_t walk_with_data();

	void begin();
	void commit();
	// Makes every commit so far durable.
	void sync();

private:
	sqlite3_stmt *prepare(const char *sql);
	void exec(const char *sql);
	[[noreturn]] void fail(int rc);
	std::size_t walk(sqlite3_stmt *scan);

	SqliteConnection conn_;
	SqliteStatement get_, insert_, update_, remove_, scan_keys_, scan_records_, begin_, commit_;
};
