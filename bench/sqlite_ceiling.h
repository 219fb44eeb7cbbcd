// SQLite used directly, as well as it can do each job of the store, on
// the same schema and with the same durability: WAL, synchronous=NORMAL,
// each store or delete its own transaction.  It reads rows in place,
// with no copy.
#pragma once

#include "records.h"

#include "../lib/libc/db/file/sqlite_handles.h"

#include <string>

class SqliteCeiling {
public:
	// Opens the database file at path, which must hold the table already.
	explicit SqliteCeiling(const std::string &path);

	// The size of the record's data, or -1 when there is none.
	long fetch(Key &key);
	// False when the key is there already.
	bool insert(Key &key, datum data);
	void replace(Key &key, datum data);
	// False when there was no such record.
	bool remove(Key &key);

	// Walks every key with one statement stepping through the table.
	std::size_t walk_stepping();
	// Walks every key with one seek per key from the last key read, the
	// statement reset between keys, as the store does.
	std::size_t walk_seeking();
	// As walk_seeking, reading each record's data too, as the store's
	// walk statement does.
	std::size_t walk_seeking_with_data();
	// Walks every key and its data with one seek per batch_records keys,
	// the statement reset between batches, as the store reads ahead.
	std::size_t walk_batched();

	static constexpr int batch_records = 256;

	void begin();
	void commit();

private:
	sqlite3_stmt *prepare(const char *sql);
	void exec(const char *sql);
	[[noreturn]] void fail(int rc);
	std::size_t walk_seeking(sqlite3_stmt *first, sqlite3_stmt *next);

	Connection conn_;
	Statement get_, insert_, update_, remove_, scan_, first_, next_,
		first_with_data_, next_with_data_, first_batch_, next_batch_, begin_, commit_;
	std::string cursor_;
};
