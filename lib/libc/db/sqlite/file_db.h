// SPDX-License-Identifier: MIT
// The file access method: a DB handle whose records live in an SQLite
// database file, in one table keyed by the record key in byte order.
#pragma once

#include <ndbm/db.h>

#include "file_target.h"
#include "sqlite_handles.h"

#include <chrono>
#include <cerrno>
#include <mutex>
#include <ctime>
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
	// The last call on the handle was the step that returned
	// records[next - 1].
	bool last_current = false;
};

// The statements of the record layer; those that write are prepared for
// handles that can write only, and large_get when it is first needed.
struct RecordStatements {
	Statement get, first, next, large_get;
	Statement insert, replace_inline, upsert, remove_inline, remove, large_insert, large_remove_of;
	Statement begin, commit, rollback;
	Statement begin_read, end_read;

	// Lets go of every statement without finalizing it.
	void forget() noexcept
	{
		for (Statement *stmt : {&get, &first, &next, &large_get, &insert, &replace_inline, &upsert,
			     &remove_inline, &remove, &large_insert, &large_remove_of, &begin, &commit, &rollback,
			     &begin_read, &end_read})
			static_cast<void>(stmt->release());
	}
};

// The bytes of the log index's header, as the WAL format lays it out.
constexpr size_t log_header_bytes = 48;

// How long a call waits for another handle's lock by default.
constexpr unsigned default_wait_ms = 5000;

// A staged database (file_staged.cpp): the handle's file is the staging
// file name in FileDb::dir, which db_publish renames to target.  Both
// are empty on every other handle.
struct Staging {
	std::string name;
	std::string target;
};

struct FileDb : db_state {
	FileDb() noexcept : db_state{0} {}

	DB db{};                 // the handle callers hold; db.internal is this state
	Descriptor dir;          // the database's directory, which SQLite may name the files by
	Connection conn;
	RecordStatements sql;
	std::string cursor;      // the key the walk stood on when it last read ahead
	ReadAhead ahead;
	std::string data_out;    // data of the last get
	size_t record_limit = 0; // the most bytes a key and its data may hold together
	size_t inline_limit = 0; // the most bytes of key and data kept in a records row
	unsigned generation = 0; // the fork generation of the process that opened it
	unsigned wait_ms = default_wait_ms;
	timespec wait_deadline{};// when the lock wait under way gives up
	int group_error = 0;     // the errno of the call that failed the open group
	bool walking = false;    // a walk step has returned a key
	bool readonly = false;
	bool in_transaction = false;
	int fd = -1;             // SQLite's descriptor of the database file
	Staging staging;

	// The read transaction kept between calls (file_snapshot.cpp).  The
	// library's thread that ends idle snapshots takes calls, and touches
	// the connection only while snapshot_held.
	std::mutex calls;        // held by each read and by that thread
	bool snapshot_held = false;
	bool registered = false; // among the handles that thread watches
	FileDb *next_holder = nullptr;
	bool log_index_looked = false;
	const volatile unsigned char *log_index = nullptr;  // SQLite's mapping, or null: no snapshots
	unsigned char snapshot_header[log_header_bytes]{};   // the index's header before the snapshot began
	std::chrono::steady_clock::time_point last_read{};
};

// The record behind a handle of this engine.
inline FileDb &file_db(const DB *db) noexcept
{
	return *static_cast<FileDb *>(static_cast<db_state *>(db->internal));
}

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

// SQLite's descriptor of the database file conn has open, or -1 when it
// cannot be known (file_descriptor.cpp).
int file_database_fd(sqlite3 *conn, const FileTarget &target) noexcept;

// The errno that best describes SQLite result code rc on conn.
int errno_of_sqlite(sqlite3 *conn, int rc) noexcept;

// Appends the blob in column of stmt's row to bytes and returns its size;
// throws std::bad_alloc when SQLite could not produce it.
size_t file_db_append_column(std::string &bytes, sqlite3_stmt *stmt, int column);

// The record layer (file_records.cpp).  Each returns an SQLite result
// code; they may throw std::bad_alloc.
//   prepare: the statements of a handle, after its layout is settled.
//   get: SQLITE_ROW with the data in out, or SQLITE_DONE for no record.
//   append_data: the data in column of stmt's row, a blob or the id of
//   its large_data row, appended to bytes; *size is its size.  stmt
//   stays on its row, so that both are read in one snapshot.
//   put and del: SQLITE_DONE, with *changed false when DB_PUT_NOOVERWRITE
//   found a record or del found none.
int file_records_prepare(FileDb &f) noexcept;
int file_records_get(FileDb &f, const DBT &key, std::string &out);
int file_records_append_data(FileDb &f, std::string &bytes, sqlite3_stmt *stmt, int column, size_t *size);
int file_records_put(FileDb &f, const DBT &key, const DBT &data, bool insert_only, bool *changed);
int file_records_del(FileDb &f, const DBT &key, bool *changed);

// The tables of a new file; those of a file of an earlier version brought
// to schema_version, its large data moved out of rows longer than
// inline_limit; every record removed (file_layout.cpp).  Each runs inside
// the transaction that opens the file.
int file_layout_create(sqlite3 *conn) noexcept;
int file_layout_migrate(sqlite3 *conn, int version, size_t inline_limit);
int file_layout_truncate(sqlite3 *conn) noexcept;

// The largest records row that fits its b-tree page, less what a row
// adds to its key and data; and the most bytes SQLite takes in one row.
size_t file_layout_inline_limit(sqlite3 *conn) noexcept;
size_t file_layout_record_limit(sqlite3 *conn) noexcept;

// Lock waits (file_wait.cpp): SQLite's busy handler for f's connection,
// which waits until f.wait_ms have passed on the monotonic clock since
// the lock was first found taken, signals or not.
void file_wait_install(FileDb &f) noexcept;

// fork() (file_fork.cpp): a handle is usable only in the process that
// opened it.  file_fork_register is called before the first handle opens.
void file_fork_register() noexcept;
unsigned file_fork_generation() noexcept;
// Takes the connection of a handle closed in a process it crossed fork()
// into, and keeps it, unclosed: closing it could act on the parent's
// files and locks.
void file_fork_abandon(sqlite3 *conn) noexcept;
inline bool file_db_stale(const FileDb &f) noexcept
{
	return f.generation != file_fork_generation();
}

// What makes a record call on the handle fail before it starts, or 0:
// the handle crossed fork(), or a call of its group failed.
inline int file_db_unusable(const FileDb &f) noexcept
{
	if (file_db_stale(f))
		return ESTALE;
	return f.group_error != 0 ? ECANCELED : 0;
}

// Runs fixed SQL text that returns no rows.
int file_db_exec(sqlite3 *conn, const char *sql) noexcept;

// Makes what conn has committed durable on stable storage.
int file_db_sync_files(sqlite3 *conn) noexcept;

void file_db_fill_slots(FileDb &f) noexcept;

// The seq slot, and what a store or delete tells the walk: the records
// read ahead may no longer be the ones after the cursor.
int file_seq(const DB *db, DBT *key, DBT *data, unsigned int flags) noexcept;
void file_walk_forget_read_ahead(FileDb &f) noexcept;
// For a fetch: when the call before it was the walk step that returned
// key, points data at that record's data as the walk read it and
// returns true.
bool file_walk_data_of(FileDb &f, const DBT &key, DBT *data) noexcept;

// Snapshots (file_snapshot.cpp).  A read runs inside a SnapshotScope,
// which holds the handle's calls lock and leaves the connection inside a
// read transaction that sees every commit made before the scope began,
// or in none; failed() ends it after a read that failed.  Every call
// that writes, or runs a transaction of its own, ends the snapshot first
// with file_snapshot_end; close lets go of the handle with
// file_snapshot_forget.  register runs before the first handle opens,
// after_fork in the child of a fork.
class SnapshotScope {
public:
	explicit SnapshotScope(FileDb &f) noexcept;
	SnapshotScope(const SnapshotScope &) = delete;
	SnapshotScope &operator=(const SnapshotScope &) = delete;
	void failed() noexcept;

private:
	FileDb &f_;
	std::lock_guard<std::mutex> call_;
};
void file_snapshot_end(FileDb &f) noexcept;
void file_snapshot_forget(FileDb &f) noexcept;
void file_snapshot_register() noexcept;
void file_snapshot_after_fork() noexcept;

// The engine's calls beyond the slots.
int file_close(DB *db) noexcept;
int file_begin(DB *db) noexcept;
int file_commit(DB *db) noexcept;
int file_rollback(DB *db) noexcept;
int file_set_wait(DB *db, unsigned int milliseconds) noexcept;
int file_compact(DB *db) noexcept;
int file_check(DB *db) noexcept;
int file_info(DB *db, struct db_info *info) noexcept;
DB *file_open_staged(const char *path, mode_t file_mode) noexcept;
int file_publish(DB *db) noexcept;
// The close of a staged handle, after its snapshot is let go: frees the
// handle and removes the staging file and those beside it.
int file_staged_discard(FileDb *f) noexcept;
// The handle behind db for those calls, or null with errno ESTALE when
// it crossed fork().
FileDb *usable_file_db(DB *db) noexcept;
// The same, for a call that writes outside a group: null with errno EPERM
// on a read-only handle or EINVAL inside a group; any snapshot is ended.
FileDb *writer_outside_group(DB *db) noexcept;
