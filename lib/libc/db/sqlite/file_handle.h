// SPDX-License-Identifier: MIT
// The file engine's handle: a DB whose records live in an SQLite
// database file, in one table keyed by the record key in byte order
// (file_layout.h), and the state behind it.
//
// The stages of a call, each in a file of its own, top to bottom; a
// stage calls only those below it:
//   file_slots.cpp     the engine's calls, of which the kit makes the
//                      slots: groups, close, compaction, the check,
//                      db_info
//   file_walk.cpp      walks in key order, read ahead in batches
//   file_snapshot.cpp  read transactions kept between calls, the thread
//                      that ends them, lock waits
//   file_records.cpp   records in their tables: SQL beside its binds
//   file_handle.cpp    this state's failures and its group
//   file_os.cpp        the operating system's edge: errno, fork, the
//                      database's descriptor, syncs
// and, for db_file_open: file_open.cpp over file_target.cpp (where the
// file is), file_create.cpp (a new file, put in place whole),
// file_connect.cpp (the connection, by what lies beside the file:
// file_companions.cpp) and file_layout.cpp (what a file holds, its tables
// made and checked); file_alone.cpp reads a file alone for a reader, and
// connects it anew through file_connect.cpp; file_staged.cpp makes and
// publishes staged databases through them.  And
// for db_salvage, apart from SQLite and any handle: file_salvage.cpp
// (records read from the b-trees past damage) over file_pages.cpp (the
// committed pages of the file and its log, read as they lie).
//
// The legal states of a FileDb:
//   stale    fork_generation is not the process's: it crossed fork().
//            Every call but close fails with ESTALE; close frees this
//            memory alone.  Otherwise one of:
//   idle     no group, no snapshot: the connection holds no transaction.
//   reading  snapshot_held: the connection is in the read transaction
//            the last read began, and the handle is registered with the
//            thread that ends idle snapshots.  No group.
//   grouped  group.open(): the connection is in the group's write
//            transaction (BEGIN IMMEDIATE), or, after a failure SQLite
//            undid, back in autocommit with the group failed or about
//            to be reported so by db_commit.  No snapshot.  On a
//            read-only handle the group is a read group: the connection
//            is in the read transaction db_begin began, in which every
//            read of the group runs, and which no thread but the
//            handle's ends; or back in autocommit with the group failed.
// Apart from these, a handle is staged when staging.name is set: a
// read-write handle on a staging file that only db_publish gives its
// name; its close discards the file.  A read-only handle reads its file
// alone (alone) where the log and index beside it are not usable
// (file_companions.h): it never holds a snapshot, and holds SQLite's
// shared lock on the file (alone_locked) only during a read or a read
// group.
// Invariants, asserted by assert_legal: snapshot_held implies
// registered, a mapped log index and no group; readonly implies no
// staging; alone implies readonly and no snapshot, and alone_locked
// implies alone; a read group not failed is in a read transaction; a
// fetch answered from the walk follows a step that returned a key.
//
// Locks, in the order they are taken:
//   1. FileDb::calls, the handle's: held by every read (SnapshotScope)
//      and by snapshot ends on the handle's own thread.
//   2. The snapshot thread's lock: the list of registered handles and
//      the thread's start; taken under 1 by a read that registers its
//      handle and by close.  A fork takes it first of all, holding
//      nothing else, and keeps it across the fork.
//   SQLite's own locks are taken inside calls into it, innermost.
// The thread holds 2 and only try-locks 1, passing over a handle in use:
// that, and nothing else, keeps the two orders from deadlocking.  It
// touches a connection only while it holds both.
#pragma once

#include <ndbm/db.h>

#include "../kit/engine_slots.h"
#include "../kit/thread_safety.h"
#include "file_tuning.h"
#include "file_companions.h"
#include "file_os.h"
#include "sqlite_handles.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// The bytes of the log index's header, as the WAL format lays it out.
constexpr size_t log_header_bytes = 48;

// The statements a handle keeps: those that write for handles that can
// write only, from and large_get once they are first needed.
struct RecordStatements {
	Statement get, first, next, from, large_get;
	Statement insert, replace_inline, upsert, found, remove_inline, remove, large_insert, large_id_of, large_remove;
	Statement begin, commit, rollback;
	Statement begin_read, end_read;

	// Lets go of every statement without finalizing it.
	void forget() noexcept
	{
		for (Statement *stmt : {&get, &first, &next, &from, &large_get, &insert, &replace_inline, &upsert,
			     &found, &remove_inline, &remove, &large_insert, &large_id_of, &large_remove, &begin,
			     &commit, &rollback, &begin_read, &end_read})
			static_cast<void>(stmt->release());
	}
};

// A staged database (file_staged.cpp): the handle's file is the staging
// file name in FileDb::dir, which SQLite knows as directory, and which
// db_publish renames to target.  All are empty on every other handle.
struct Staging {
	std::string name;
	std::string target;
	std::string directory;
};

// What a handle knows of its file's large_data rows: whether two records
// name one row, which no writer of this library makes.
enum class LargeRows { unchecked, unshared, some_shared };

struct FileDb : EngineHandle {
	static constexpr const char *scheme = nullptr;  // the engine of plain paths
	static constexpr bool publish_replaces = true;

	Descriptor dir;  // the database's directory, which SQLite may name the files by
	Connection conn;
	RecordStatements sql;
	// The walk (file_walk.cpp): the records read past its cursor, so that
	// most steps need no query of their own; no transaction stays open
	// for them.
	std::string cursor;  // the key the walk stood on when it last read ahead
	ReadAhead ahead;
	size_t batch_limit = 0;  // how many records the next batch reads
	// The last call on the handle was the step that returned
	// ahead.current_key(), whose data a fetch of that key may take.
	bool answer_from_walk = false;
	std::string data_out;         // data of the last get
	size_t record_limit = 0;      // the most bytes a key and its data may hold together
	size_t inline_limit = 0;      // the most bytes of key and data kept in a records row
	int page_cache_kib = 0;       // the connection's page cache (file_cache.h)
	int group_spilled_pages = 0;  // the group's pages spilled to the log since the cache last grew
	LockWait lock_wait{0};        // the lock wait under way
	bool walking = false;         // a walk step has returned a key
	// The file is one this handle's open made from the library's own
	// image: only this library has written it since, and a store into it
	// needs no check that a lookup finds what it stored.
	bool made_here = false;
	int fd = -1;  // SQLite's descriptor of the database file, or -1
	LargeRows large_rows = LargeRows::unchecked;
	Staging staging;
	// Where the file is, to look at it again: its name in dir, the name
	// SQLite is given, and which file the handle opened.
	std::string file_name;
	std::string sqlite_name;
	FileIdentity identity;
	// The handle reads its file alone (file_alone.cpp): the connection is
	// SQLite's immutable one, the handle takes SQLite's shared lock on the
	// file itself while it reads (alone_locked), and alone_counter is the
	// change counter of the file's header when it began.
	bool alone = false;
	bool alone_locked = false;
	uint32_t alone_counter = 0;

	// The snapshot kept between calls (file_snapshot.cpp).
	Mutex calls;  // lock 1 above
	bool snapshot_held GUARDED_BY(calls) = false;
	bool registered = false;  // on the thread's list, through next_holder
	FileDb *next_holder = nullptr;
	bool log_index_looked = false;
	const volatile unsigned char *log_index = nullptr;  // SQLite's mapping, or null: no snapshots
	unsigned char snapshot_header[log_header_bytes]{};  // the index's header when the snapshot began
	std::chrono::steady_clock::time_point last_read GUARDED_BY(calls){};

	// The calls, as the kit's slot template calls them (engine_slots.h),
	// in file_slots.cpp but where said.
	Outcome get(std::string_view key, DBT &data);
	Outcome put(std::string_view key, std::string_view data, bool insert_only) noexcept;
	Outcome del(std::string_view key) noexcept;
	Outcome first(DBT &key, DBT &data);                                   // file_walk.cpp
	Outcome next(DBT &key, DBT &data);                                    // file_walk.cpp
	Outcome seek(std::string_view key, DBT &found_key, DBT &found_data);  // file_walk.cpp
	Outcome sync() noexcept;
	Outcome descriptor(int &out) noexcept;
	Outcome begin() noexcept;
	Outcome commit() noexcept;
	Outcome rollback() noexcept;
	Outcome compact() noexcept;
	Outcome check() noexcept;
	Outcome info(struct db_info &out) noexcept;
	size_t key_limit() const noexcept { return record_limit; }
	size_t data_limit(size_t key_size) const noexcept { return record_limit - key_size; }
	void undo_group() noexcept;
	void drop_read_ahead() noexcept
	{
		ahead.forget_rest();
		answer_from_walk = false;
	}
	bool is_staged() const noexcept { return !staging.name.empty(); }
	// file_handle.cpp.  It reads snapshot_held without the calls lock: the
	// thread may end the snapshot meanwhile, which leaves every state legal.
	void assert_legal() const noexcept NO_THREAD_SAFETY_ANALYSIS;

	static DB *open(const char *path, int open_flags, mode_t file_mode) noexcept;
	static int close(FileDb *f) noexcept;
	static void abandon(FileDb *f) noexcept;
	static void discard(FileDb *f) noexcept { delete f; }
	static DB *open_staged(const char *path, mode_t file_mode) noexcept;  // file_staged.cpp
	static int publish(FileDb *f, unsigned int flags) noexcept;           // file_staged.cpp
	static int salvage(const char *path, db_salvage_record_fn record, void *context,
		struct db_salvage_report *report) noexcept;  // file_salvage.cpp
};

// Whether the handle's file has no name any more: a database renamed over
// it or removed it, and a store there would land in a file no open finds.
// (A file renamed to another name keeps its records, and takes stores.)
inline bool replaced(const FileDb &f) noexcept
{
	struct stat st;
	return f.fd >= 0 ? fstat(f.fd, &st) == 0 && st.st_nlink == 0
			 : !still_named(f.dir.get(), f.file_name, f.identity);
}

// A call met SQLite result code rc: its failure, and a group that SQLite
// undid on it is failed.
Outcome sqlite_failure(FileDb &f, int rc) noexcept;
// An Outcome of rc, which is SQLITE_OK or a failure.
inline Outcome outcome_of_sqlite(FileDb &f, int rc) noexcept
{
	return rc == SQLITE_OK ? Outcome::done() : sqlite_failure(f, rc);
}

// Ends the open group by committing it, unsynced: 0, or the errno of the
// store or delete that failed it, EIO when SQLite undid it under the
// handle, or the commit's own; a group not committed is undone.
int commit_group(FileDb &f) noexcept;
