// SPDX-License-Identifier: MIT
// SQLite used directly, as well as it can do each job of the store, on
// the same schema and with the same durability: WAL, synchronous=NORMAL,
// each store or delete its own transaction.  It reads rows in place,
// with no copy.  In the shape of NdbmStore.
#pragma once

#include "records.h"

#include "sqlite_raii.h"

#include <string>

class SqliteCeiling {
public:
	// Opens the database file at path, which must hold the table already.
	explicit SqliteCeiling(const std::string &path);

	long fetch(Key &key);
	bool insert(Key &key, datum data);
	void replace(Key &key, datum data);
	bool remove(Key &key);

	// Each walk is one statement stepping through the table.
	std::size_t walk_keys();
	std::size_t walk_with_data();

	void begin();
	void commit();

private:
	sqlite3_stmt *prepare(const char *sql);
	void exec(const char *sql);
	[[noreturn]] void fail(int rc);
	std::size_t walk(sqlite3_stmt *scan);

	SqliteConnection conn_;
	SqliteStatement get_, insert_, update_, remove_, scan_keys_, scan_records_, begin_, commit_;
};
