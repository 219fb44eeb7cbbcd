// SPDX-License-Identifier: MIT
// A handle of the LMDB engine: the process's environment of the database
// (lmdb_env.h), a descriptor of its own for this library's locks
// (lmdb_locks.h), the read transaction it reads through, while a group
// is open the group's write transaction, and where its walk stands.
//
// The snapshot.  A call that reads begins by making the handle's read
// transaction current: the one it holds when no transaction was committed
// since it began (LMDB's last committed transaction is still its own),
// else renewed, so that a read sees every commit acknowledged before the
// call began.  The call hands out the bytes it found in place, through
// the view (lmdb_env.h: LMDB's own map when it is fixed), and the handle
// holds the transaction until its next call, so that LMDB reuses none of
// their pages meanwhile: they stay valid until the next call on the
// handle or its close, as the slot contract says.  What is not in the view (bytes of a group's own pages,
// keys longer than a chunk, all of it where there is no view) is copied
// into key_out and data_out, which only a call that hands out changes.
// A call that hands out nothing of the snapshot parks the walk (below)
// and gives the transaction up before it returns; so does every store
// and delete, once it has made its change, and every call on a group and
// db_compact, first; close ends it.  So a handle holds a snapshot between
// calls only after a call that handed out bytes of it (a fetch that found
// its record, a walk step or seek that found a key), and pages freed
// after it wait for its next call.  A read group (db_begin on a read-only
// handle) holds its snapshot from db_begin to its end, renewed by no call.
//
// Reader slots.  An LMDB read transaction holds a slot of the lock
// file's table of readers from its begin to its end, reset or not: a
// handle holds its transaction only while it holds a snapshot, so that an
// idle handle, and an open one that never read, holds no slot.  A
// transaction given up goes, reset, to the environment's spares
// (lmdb_env.h), which the next read of any handle of the process renews
// without taking a slot anew.  A read that finds no slot free waits as a
// store waits for a writer, clearing the slots of dead processes, and
// then fails with EAGAIN.
//
// A call may be given bytes the handle handed out (a fetch or store of
// the key a walk returned): a read that renews the snapshot first copies
// its key into key_argument when it lies in a view, and a store or
// delete gives the snapshot up only after it has read its key and data.
//
// The walk.  Live: its cursor stands, in the transaction the handle
// reads through, on the record the walk returned last, whose key the
// handle handed out (walk.key); a step is one step of the cursor.
// Parked: no cursor, and the walk goes on from the first key after, or
// not below, walk.parked.  A walk is parked, its key copied, before the
// snapshot it stands in is given up, before every store and delete
// through the handle and every call on a group, and when LMDB's map was
// made anew since the cursor was placed; a parked walk seeks its place
// again in the current snapshot, so that it sees its own changes and
// those committed through other handles, and skips or repeats no key.
//
// States, outside a call: a snapshot (read) or none; no group, a read
// group (read-only, read held), a group open (the writer lock held and
// write active, begun by group_thread, read null), or a group failed
// (write null and the writer lock let go).  A live walk's cursor is in
// write while write is active, else in read.  A handle is usable in the
// process that opened it alone: in a child of fork() it fails with
// ESTALE and touches nothing of LMDB's, whose environment, transactions
// and cursors there are the parent's.
#pragma once

#include "lmdb_env.h"
#include "lmdb_keys.h"

#include "../kit/engine_slots.h"

#include <ndbm/db.h>

#include <lmdb.h>

#include <optional>
#include <pthread.h>
#include <string>
#include <string_view>
#include <vector>

// The stores and deletes of the open group on a growing map, kept to do
// them again in a new write transaction when the map must grow under
// the group; empty on a fixed map, which never grows.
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

// A change to the records, as a store, delete or truncation makes it.
struct Change {
	enum Kind { put, remove, clear } kind;
	std::string_view key, data;
	bool insert_only;
};

struct LmdbDb : EngineHandle {
	static constexpr const char *scheme = "lmdb";
	static constexpr bool publish_replaces = true;

	SharedEnv *env = nullptr;
	CallMark busy{false};  // while a call uses LMDB (lmdb_env.h)
	std::optional<KeyTree> tree;
	int fd = -1;               // this handle's own descriptor of the data file
	bool staged = false;       // a staged database, not yet published
	bool synced = true;        // nothing this handle committed waits for a sync
	MDB_txn *read = nullptr;   // the snapshot, while the handle holds one
	uint64_t read_txnid = 0;   // its transaction's number
	MDB_txn *write = nullptr;  // the open group's
	pthread_t group_thread{};
	GroupLog log;
	struct Walk {
		bool walking = false;              // a walk was begun
		std::optional<TreeCursor> cursor;  // live
		unsigned epoch = 0;                // the map's when the cursor was placed
		DBT key{};                         // what the live walk handed out last
		std::string parked;                // where a parked walk goes on
		bool after = false;                // from the first key after parked
	} walk;
	// Copies of what calls hand out, and of a key given to a call that
	// renews the snapshot the key lies in.
	std::string key_out, data_out, key_argument;
	// The database's file; of a staged database, where it is to go.
	FileLocation place;
	std::string staged_name;

	// The calls, as the kit's slot template calls them (engine_slots.h).
	// EIO for a handle that lost its environment (a compaction that could
	// not open the new file).
	int unusable() const noexcept { return env == nullptr ? EIO : 0; }
	Outcome get(std::string_view key, DBT &data);  // lmdb_slots.cpp
	Outcome put(std::string_view key, std::string_view data, bool insert_only) noexcept;
	Outcome del(std::string_view key) noexcept;
	Outcome sync() noexcept;
	Outcome descriptor(int &out) noexcept;
	// LMDB's limit on a value.
	size_t key_limit() const noexcept { return UINT32_MAX; }
	size_t data_limit(size_t) const noexcept { return UINT32_MAX; }
	Outcome begin();
	Outcome commit() noexcept;
	Outcome rollback() noexcept;
	void undo_group() noexcept;
	void assert_legal() const noexcept;
	Outcome first(DBT &key, DBT &data);  // lmdb_walk.cpp
	Outcome next(DBT &key, DBT &data);
	Outcome seek(std::string_view key, DBT &found_key, DBT &found_data);
	Outcome check();  // lmdb_admin.cpp
	Outcome info(struct db_info &out);
	Outcome compact() noexcept;
	bool is_staged() const noexcept { return staged; }
	std::string_view failure_place() const noexcept { return place.path; }
	static DB *open(const char *path, int open_flags, mode_t file_mode) noexcept;  // lmdb_open.cpp
	static DB *open_staged(const char *path, mode_t file_mode) noexcept;
	static int publish(LmdbDb *h, unsigned int flags) noexcept;
	static int close(LmdbDb *h) noexcept;  // lmdb_slots.cpp
	// Frees the handle's resources, and its memory; in a child of fork()
	// its memory alone.
	static void abandon(LmdbDb *h) noexcept { free_handle(h); }
	static void discard(LmdbDb *h) noexcept { free_handle(h); }
	static void free_handle(LmdbDb *h) noexcept;
};

// The errno of an LMDB result code.
int errno_of_lmdb(int rc) noexcept;
// A call's failure, whose LMDB result code, or errno, was rc (not 0): with
// what, or LMDB's words for an LMDB code.
[[gnu::cold]] Outcome failure_of_lmdb(int rc, const char *what) noexcept;
// The outcome of a call whose LMDB result code, or errno, was rc: done
// for 0, else its failure.  Inline: the calls that succeed pay nothing.
inline Outcome outcome_of_lmdb(int rc, const char *what = nullptr) noexcept
{
	return rc == 0 ? Outcome::done() : failure_of_lmdb(rc, what);
}
// The same of a record call, for which MDB_NOTFOUND (no such record) and
// MDB_KEYEXIST (an insert-only store found one) are none.
inline Outcome record_outcome_of_lmdb(int rc, const char *what = nullptr) noexcept
{
	if (rc == 0) [[likely]]
		return Outcome::done();
	return rc == MDB_NOTFOUND || rc == MDB_KEYEXIST ? Outcome::none() : failure_of_lmdb(rc, what);
}

// The snapshot (lmdb_snapshot.cpp); what may throw throws std::bad_alloc.
// Makes the handle's snapshot current: its read transaction renewed, or
// one taken, first parking the walk and copying the call's key (when key
// is not null) out of the snapshot it ends; in a read group only the
// walk is parked, after a growth of the map.  Returns an LMDB result
// code: MDB_READERS_FULL when no reader slot is free.  The caller is
// inside an EnvCall.  May throw.
int renew_snapshot(LmdbDb &h, std::string_view *key);
// What with_new_read does once renew_snapshot failed with rc: 0 to try
// again (the map grown, or a reader slot waited for as long as the
// handle waits), else the code to fail with.  The caller is in no
// EnvCall.
struct RenewalRetry {
	int growths = 0;
	std::optional<LockWait> slot_wait;
};
int retry_renewal(LmdbDb &h, int rc, RenewalRetry &retry) noexcept;
// What a call on a group and db_compact do first, and a call that handed
// out nothing of the snapshot last: parks the walk and gives the read
// transaction up.  Returns 0, or ENOMEM when the walk's key
// cannot be copied, and nothing is changed.
int give_up_snapshot(LmdbDb &h) noexcept;
// Gives the read transaction to the environment's spares; no walk stands
// in it.
void release_snapshot(LmdbDb &h) noexcept;

// Whether a read group holds the handle's snapshot.
inline bool in_read_group(const LmdbDb &h) noexcept
{
	return h.readonly && h.group.open();
}

// Whether the handle's read transaction is current, as the top of this
// file says: held, no commit came since it began (or a read group holds
// it), and the walk's cursor is still good.  The caller is inside an
// EnvCall.
inline bool snapshot_current(const LmdbDb &h) noexcept
{
	bool cursor_good = !h.walk.cursor || h.walk.epoch == h.env->map_epoch;
	return h.read != nullptr && cursor_good && (last_commit(*h.env) == h.read_txnid || in_read_group(h));
}

// Gives the snapshot up unless the call handed out bytes of it (kept) or
// a read group holds it, parking a walk that stands in it; keeps it, the
// walk live, when the walk's key cannot be copied.
inline void end_snapshot_unless_kept(LmdbDb &h, bool kept) noexcept
{
	if (h.read == nullptr || kept || in_read_group(h))
		return;
	give_up_snapshot(h);
}

// Bytes handed out as a copy in copy.  May throw.
DBT hand_out_copy(std::string_view bytes, std::string &copy);

// Bytes of the snapshot as the handle hands them out: in the view, or a
// copy in copy.  Never a null pointer, even for no bytes.  May throw.
inline DBT hand_out(LmdbDb &h, std::string_view bytes, std::string &copy)
{
	static char nothing;
	if (bytes.empty())
		return DBT{&nothing, 0};
	if (const char *at = stable_bytes(*h.env, bytes.data(), bytes.size()))
		return DBT{const_cast<char *>(at), bytes.size()};
	return hand_out_copy(bytes, copy);
}

// Runs body(txn) through the handle's snapshot, made current first, and
// returns the LMDB result code body returns; when body returns 0 and
// hands_out, the bytes it handed out are held until the next call.  key
// is the call's key, or null.  May throw what body throws.
template <class Body>
int with_snapshot(LmdbDb &h, bool hands_out, std::string_view *key, Body &&body);
// The same through the group's write transaction inside a group.
template <class Body>
int with_read(LmdbDb &h, bool hands_out, std::string_view *key, Body &&body);

// Makes the change: inside a group in the group's transaction, else in a
// transaction of its own, committed before it returns; the map grows
// when it is full, and a group's transaction is then made again from the
// group's log.  Returns 0, MDB_KEYEXIST (an insert found a record),
// MDB_NOTFOUND (a delete found none), or an LMDB code or errno of the
// failure, which fails an open group.
int write_change(LmdbDb &h, const Change &change) noexcept;

// Groups (lmdb_group.cpp).
// Whether the handle's name now names another file, or none: its
// database was replaced or removed.
bool lost_its_name(const LmdbDb &h) noexcept;
// The writer lock, taken as the handle waits, of a database that still
// has its name: 0, EAGAIN, ESTALE (the writer lock not held), or an errno.
int take_writer_of_named(LmdbDb &h) noexcept;
int begin_group(LmdbDb &h) noexcept;
// Begins a read group on a read-only handle: its snapshot made current
// and held until the group ends.  Returns 0 or an LMDB result code.  May
// throw.
int begin_read_group(LmdbDb &h);
// Commits the group and makes it durable; undoes it when that fails.
int commit_group(LmdbDb &h) noexcept;
// Ends the open group as db_commit does: committed, or, when a call of
// it or the commit failed, undone; a read group's snapshot is let go.
// Returns 0 or that call's errno.
int end_group(LmdbDb &h) noexcept;
void undo_group(LmdbDb &h) noexcept;
// Whether the thread calling may end the open group: LMDB's writer mutex
// belongs to the thread that began it.
bool group_thread_ok(const LmdbDb &h) noexcept;

// Walks (lmdb_walk.cpp).
// Copies the live walk's key and closes its cursor.  May throw, and then
// leaves the walk live.
void park_walk(LmdbDb &h);
// Ends the walk, closing its cursor without parking it: in a child of
// fork() without touching LMDB.
void end_walk(LmdbDb &h) noexcept;

// The header check of a file (lmdb_file.cpp): 0 for a sound LMDB data
// file whose meta pages fit the file, EINVAL for another kind of file,
// EIO for a damaged one.
int check_header(int fd) noexcept;
// The whole check of the file: its structure and the records' layout
// (lmdb_verify.cpp).  Returns 0, EINVAL for another kind of file or
// another program's records, EIO when it is damaged, EAGAIN when commits
// never paused and the writer lock could not be had within wait_ms, or
// the errno of a read.  writer_held: the caller holds the writer lock.
// every_page: the data in overflow runs is read too, not only the pages
// that say where it lies.
enum class FileReading { structure, every_page };
int verify_file(int fd, unsigned wait_ms, bool writer_held, FileReading reading) noexcept;
// The same of the snapshot of transaction txnid, which a read transaction
// of the caller's holds, so that no commit reuses its pages meanwhile:
// EAGAIN when its meta page was written anew before or while it was read.
int verify_snapshot(int fd, uint64_t txnid, FileReading reading) noexcept;
// The same at an open, of a file another user may have written (not the
// caller's or root's, or one its group or others may write) or of one up
// to 1 MiB; 0 for any other.
int check_at_open(int fd, const struct stat &st, unsigned wait_ms) noexcept;
// Makes a new empty database of this library at loc, in place or not at
// all: EEXIST when the name exists.
int create_database(const FileLocation &loc, mode_t file_mode) noexcept;
// Makes one at a temporary name in loc's directory, set in name.
int create_staging(const FileLocation &loc, mode_t file_mode, std::string &name) noexcept;

// A fetch of the key a live walk stands on, answered from its cursor,
// which holds the data a search of the same snapshot would find; false
// when the walk stands elsewhere.  May throw.
inline bool walk_answers(LmdbDb &h, std::string_view key, DBT &data)
{
	const LmdbDb::Walk &walk = h.walk;
	if (!walk.cursor || key.size() != walk.key.size ||
		(key.data() != walk.key.data &&
			key != std::string_view(static_cast<const char *>(walk.key.data), key.size())))
		return false;
	data = hand_out(h, walk.cursor->data(), h.data_out);
	return true;
}

// Runs body in txn, then gives the snapshot up unless kept.
template <class Body>
[[gnu::always_inline]] inline int read_in(LmdbDb &h, MDB_txn *txn, bool hands_out, Body &&body)
{
	int rc;
	try {
		rc = body(txn);
	} catch (...) {
		// A walk's step that threw recovers its walk, and then gives the
		// snapshot up itself (lmdb_walk.cpp).
		if (!h.walk.cursor)
			end_snapshot_unless_kept(h, false);
		throw;
	}
	end_snapshot_unless_kept(h, hands_out && rc == 0);
	return rc;
}

// with_read once the held snapshot is not current: renewed, the map
// grown when another process grew it past this one's, a reader slot
// waited for when none is free.
template <class Body>
[[gnu::noinline]] int with_new_read(LmdbDb &h, bool hands_out, std::string_view *key, Body &&body)
{
	RenewalRetry retry;
	for (;;) {
		int rc;
		{
			EnvCall call(*h.env, h.busy);
			rc = renew_snapshot(h, key);
			if (rc == 0)
				return read_in(h, h.read, hands_out, body);
		}
		if ((rc = retry_renewal(h, rc, retry)) != 0)
			return rc;
	}
}

template <class Body>
[[gnu::always_inline]] inline int with_snapshot(LmdbDb &h, bool hands_out, std::string_view *key, Body &&body)
{
	{
		EnvCall call(*h.env, h.busy);
		if (snapshot_current(h))
			return read_in(h, h.read, hands_out, body);
	}
	return with_new_read(h, hands_out, key, body);
}

template <class Body>
[[gnu::always_inline]] inline int with_read(LmdbDb &h, bool hands_out, std::string_view *key, Body &&body)
{
	if (h.write != nullptr)
		return body(h.write);
	return with_snapshot(h, hands_out, key, body);
}
