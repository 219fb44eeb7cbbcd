// SPDX-License-Identifier: MIT
// A handle of the LMDB engine: the process's environment of the database
// (lmdb_env.h), a descriptor of its own for this library's locks
// (lmdb_locks.h), a read transaction that is reset at the end of every
// call, and, while a group is open, the group's write transaction.
//
// States, outside a call: no transaction active (the read transaction
// reset, no write transaction), or a group open: the writer lock held
// and write active, begun by group_thread; or a group failed: write
// null and the writer lock let go.  Every byte a call returns is a copy
// in the handle's buffers, never a pointer into the map, which another
// handle of the process may grow and move.  A handle is usable in the
// process that opened it alone: in a child of fork() it fails with
// ESTALE and touches nothing of LMDB's, whose environment there is the
// parent's.
#pragma once

#include "lmdb_env.h"
#include "lmdb_keys.h"

#include "../kit/engine_kit.h"

#include <ndbm/db.h>

#include <lmdb.h>

#include <memory>
#include <string_view>
#include <vector>
#include <optional>
#include <pthread.h>
#include <string>

constexpr unsigned default_wait_ms = 5000;

// The stores and deletes of the open group, kept to do them again in a
// new write transaction when the map must grow under the group.
struct GroupLog {
	struct Write {
		size_t key, key_size, data, data_size;
		bool remove, insert_only;
	};
	std::string bytes;
	std::vector<Write> writes;
	void clear() noexcept
	{
		bytes.clear();
		writes.clear();
	}
};

struct LmdbDb : db_state {
	LmdbDb() noexcept : db_state{0} {}

	DB db{};
	SharedEnv *env = nullptr;
	std::optional<KeyTree> tree;
	int fd = -1;               // this handle's own descriptor of the data file
	bool readonly = false;
	bool staged = false;       // a staged database, not yet published
	bool synced = true;        // nothing this handle committed waits for a sync
	unsigned generation = 0;   // the fork generation that opened it
	unsigned wait_ms = default_wait_ms;
	MDB_txn *read = nullptr;   // reset between calls
	MDB_txn *write = nullptr;  // the open group's
	Group group;
	pthread_t group_thread{};
	GroupLog log;
	ReadAhead ahead;
	bool walking = false;      // a walk step or seek has returned a key
	bool answer_from_walk = false;  // the last call was a walk step
	size_t walk_limit = 0;     // how many records the last batch asked for
	// Where the next batch begins when the walk stands past the last key;
	// else it begins after the key of the last step.
	std::optional<std::string> resume_at;
	std::string data_out;
	// Of a staged database: where it is to go.
	FileLocation place;
	std::string staged_name;
};

inline LmdbDb &lmdb_db(const DB *db) noexcept
{
	return *static_cast<LmdbDb *>(static_cast<db_state *>(db->internal));
}

// The errno of an LMDB result code.
int errno_of_lmdb(int rc) noexcept;
int fail_lmdb(LmdbDb &h, int rc) noexcept;

// ESTALE in a child of fork(); EIO for a handle that lost its
// environment (a compaction that could not open the new file); else 0.
inline int stale(const LmdbDb &h) noexcept
{
	if (h.generation != process_generation())
		return ESTALE;
	return h.env == nullptr ? EIO : 0;
}

// What stops a record call before it starts: stale(), or ECANCELED in a
// failed group; else 0.
inline int record_call_refused(const LmdbDb &h) noexcept
{
	if (int err = stale(h))
		return err;
	return h.group.unusable();
}

// The handle behind db for the calls beyond the slots, or null with the
// call failed as stale() says.
inline LmdbDb *usable_handle(DB *db) noexcept
{
	LmdbDb &h = lmdb_db(db);
	if (int err = stale(h)) {
		fail_call(h, err);
		return nullptr;
	}
	return &h;
}

// Runs body(txn), which reads through a transaction that sees every
// commit made before it began (the group's write transaction inside a
// group), and returns an LMDB result code; the read transaction is reset
// when body returns or throws.
template <class Body>
int with_read(LmdbDb &h, Body &&body);

// A change to the records, as a store, delete or truncation makes it.
struct Change {
	enum Kind { put, remove, clear } kind;
	std::string_view key, data;
	bool insert_only;
};

// Makes the change: inside a group in the group's transaction, else in a
// transaction of its own, committed before it returns; the map grows
// when it is full, and a group's transaction is then made again from the
// group's log.  Returns 0, MDB_KEYEXIST (an insert found a record),
// MDB_NOTFOUND (a delete found none), or an LMDB code or errno of the
// failure, which fails an open group.
int write_change(LmdbDb &h, const Change &change) noexcept;

// Groups (lmdb_group.cpp).
int begin_group(LmdbDb &h) noexcept;
// Commits the group and makes it durable; undoes it when that fails.
int commit_group(LmdbDb &h) noexcept;
// Ends the open group as db_commit does: committed, or, when a call of
// it or the commit failed, undone; returns 0 or that call's errno.
int end_group(LmdbDb &h) noexcept;
void undo_group(LmdbDb &h) noexcept;
// Whether the thread calling may end the open group: LMDB's writer mutex
// belongs to the thread that began it.
bool group_thread_ok(const LmdbDb &h) noexcept;

int lmdb_seq(const DB *db, DBT *key, DBT *data, unsigned int flags) noexcept;
int lmdb_seek(DB *db, const DBT *key, DBT *retkey, DBT *retdata) noexcept;
// A fetch of the key the walk just returned: its data as the walk read it.
bool walk_answers(LmdbDb &h, std::string_view key, DBT *data) noexcept;

int lmdb_close(DB *db) noexcept;
int lmdb_begin(DB *db) noexcept;
int lmdb_commit(DB *db) noexcept;
int lmdb_rollback(DB *db) noexcept;
int lmdb_set_wait(DB *db, unsigned int milliseconds) noexcept;
int lmdb_compact(DB *db) noexcept;
int lmdb_check(DB *db) noexcept;
int lmdb_info(DB *db, struct db_info *info) noexcept;
DB *lmdb_open(const char *path, int open_flags, mode_t file_mode) noexcept;
DB *lmdb_open_staged(const char *path, mode_t file_mode) noexcept;
int lmdb_publish(DB *db) noexcept;
void lmdb_fill_slots(LmdbDb &h) noexcept;
// Frees the handle's resources; the handle's memory too.
void lmdb_free(LmdbDb *h) noexcept;

// The header check of a file (lmdb_file.cpp): 0 for a sound LMDB data
// file whose meta pages fit the file, EINVAL for another kind of file,
// EIO for a damaged one.
int check_header(int fd) noexcept;
// Reads every page the current meta page reaches, checking each before
// LMDB would follow it: 0, EIO when one is damaged (lmdb_file.cpp).  A
// walk that a commit crossed is made again, up to eight times; past that
// the file is left unchecked.
int check_pages(int fd) noexcept;
// Files up to this size are checked so at every open.
constexpr uint64_t checked_at_open_bytes = 1 << 20;
// Makes a new empty database of this library at loc, in place or not at
// all: EEXIST when the name exists.
int create_database(const FileLocation &loc, mode_t file_mode) noexcept;
// Makes one at a temporary name in loc's directory, set in name.
int create_staging(const FileLocation &loc, mode_t file_mode, std::string &name) noexcept;

template <class Body>
int with_read(LmdbDb &h, Body &&body)
{
	if (h.write != nullptr)
		return body(h.write);
	for (int tries = 0;; tries++) {
		int rc;
		{
			RemapShared shared(*h.env);
			rc = h.read == nullptr ? mdb_txn_begin(h.env->env, nullptr, MDB_RDONLY, &h.read) : mdb_txn_renew(h.read);
			if (rc == 0) {
				struct Reset {
					MDB_txn *txn;
					~Reset() { mdb_txn_reset(txn); }
				} reset{h.read};
				return body(h.read);
			}
			if (h.read != nullptr) {
				mdb_txn_abort(h.read);
				h.read = nullptr;
			}
		}
		if (rc != MDB_MAP_RESIZED || tries == 4)
			return rc;
		if ((rc = grow_map(*h.env, false)) != 0)
			return rc;
	}
}
