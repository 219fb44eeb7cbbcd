// SPDX-License-Identifier: MIT
// The slots of an LMDB handle, the calls on a group, close, and the
// engine's table entry, which the kit makes (engine_slots.h) from
// LmdbDb's calls.  What a slot returns is handed out of the handle's
// snapshot (lmdb_handle.h), which holds it until the next call on the handle.
#include "lmdb_handle.h"

#include "lmdb_engine.h"
#include "lmdb_locks.h"

#include <cassert>
#include <cerrno>
#include <cstdint>
#include <unistd.h>

namespace {

std::string_view view(const MDB_val &v) noexcept
{
	return v.mv_size != 0 ? std::string_view(static_cast<const char *>(v.mv_data), v.mv_size) : std::string_view();
}

// A store or delete.  The walk is parked first; the snapshot, which key
// and data may lie in, goes once they were read.
Outcome write_record(LmdbDb &h, const Change &change) noexcept
{
	try {
		park_walk(h);
	} catch (const std::bad_alloc &) {
		end_walk(h);
		end_snapshot_unless_kept(h, false);
		return Outcome::failed(ENOMEM, "memory for the place of the walk");
	}
	int rc = write_change(h, change);
	end_snapshot_unless_kept(h, false);
	return record_outcome_of_lmdb(rc);
}

// Whether the open group may end in this call: 0, or EBUSY in a thread
// other than the group's, or ENOMEM when the snapshot cannot be given up.
int ready_to_end_group(LmdbDb &h) noexcept
{
	if (!group_thread_ok(h))
		return EBUSY;
	return give_up_snapshot(h);
}

const char *words_of_ending(int err) noexcept
{
	return err == EBUSY ? "the end of a group in a thread other than the group's" : nullptr;
}

}  // namespace

const db_engine lmdb_engine = EngineSlots<LmdbDb>::table();

int errno_of_lmdb(int rc) noexcept
{
	if (rc > 0)
		return rc;
	switch (rc) {
	case MDB_MAP_FULL:
		return EFBIG;  // the database at its largest (lmdb_env.h)
	case MDB_READERS_FULL:
	case MDB_MAP_RESIZED:
		return EAGAIN;
	case MDB_TXN_FULL:
	case MDB_CURSOR_FULL:
		return ENOMEM;
	case MDB_BAD_VALSIZE:
		return E2BIG;
	default:
		return EIO;
	}
}

// LMDB's words say what its own codes mean; an errno is the call's.
Outcome failure_of_lmdb(int rc, const char *what) noexcept
{
	return Outcome::failed(errno_of_lmdb(rc), what != nullptr || rc > 0 ? what : mdb_strerror(rc));
}

Outcome LmdbDb::get(std::string_view key, DBT &data)
{
	int rc = with_read(*this, true, &key, [&](MDB_txn *txn) {
		if (walk_answers(*this, key, data))
			return 0;
		MDB_val found;
		int status = tree->get(txn, key, found);
		if (status == 0)
			data = hand_out(*this, view(found), data_out);
		return status;
	});
	return record_outcome_of_lmdb(rc);
}

Outcome LmdbDb::put(std::string_view key, std::string_view data, bool insert_only) noexcept
{
	return write_record(*this, Change{Change::put, key, data, insert_only});
}

Outcome LmdbDb::del(std::string_view key) noexcept
{
	return write_record(*this, Change{Change::remove, key, {}, false});
}

Outcome LmdbDb::sync() noexcept
{
	if (int rc = mdb_env_sync(env->env, 1))
		return outcome_of_lmdb(rc, "the sync of the data file");
	synced = true;
	return Outcome::done();
}

Outcome LmdbDb::descriptor(int &out) noexcept
{
	out = fd;
	return Outcome::done();
}

// A write group takes the writer lock; a read group, on a read-only
// handle, holds the snapshot.
Outcome LmdbDb::begin()
{
	if (readonly)
		return outcome_of_lmdb(begin_read_group(*this));
	if (int err = give_up_snapshot(*this))
		return Outcome::failed(err);
	return outcome_of_lmdb(begin_group(*this));
}

Outcome LmdbDb::commit() noexcept
{
	if (int err = ready_to_end_group(*this))
		return Outcome::failed(err, words_of_ending(err));
	return Outcome::of_errno(end_group(*this));
}

Outcome LmdbDb::rollback() noexcept
{
	if (int err = ready_to_end_group(*this))
		return Outcome::failed(err, words_of_ending(err));
	::undo_group(*this);
	group.end();
	return Outcome::done();
}

// A store or delete of the open group failed: its cursor parked, its
// transaction aborted and the writer lock let go.
void LmdbDb::undo_group() noexcept
{
	try {
		park_walk(*this);
	} catch (...) {
		end_walk(*this);
	}
	::undo_group(*this);
}

// The states of lmdb_handle.h's top comment.
void LmdbDb::assert_legal() const noexcept
{
	assert(!readonly || !staged);
	assert(group.open() || write == nullptr);
	assert(!group.open() || readonly || group.failed() || (write != nullptr && read == nullptr));
	assert(!group.failed() || readonly || write == nullptr);
	assert(!in_read_group(*this) || group.failed() || read != nullptr);
	assert(!walk.cursor || (walk.walking && (write != nullptr || read != nullptr)));
	assert(env != nullptr || (read == nullptr && write == nullptr && !walk.cursor));
}

// Frees the handle.  An open group is committed, or undone when it
// failed; a writer's commits are made durable.  A group that another
// thread began cannot be ended here: its transaction, and the writer
// lock, are left as they are, and other writers then wait in vain until
// the process ends.
int LmdbDb::close(LmdbDb *h) noexcept
{
	end_walk(*h);
	int err = 0;
	if (h->group.open() && !group_thread_ok(*h)) {
		err = EBUSY;
		drop_mark(*h->env, h->busy);
		h->write = nullptr;
		h->fd = -1;
		h->env = nullptr;
	} else if (h->group.open()) {
		err = end_group(*h);
	} else if (!h->readonly && !h->synced && !h->staged && h->env != nullptr) {
		int rc = mdb_env_sync(h->env->env, 1);
		err = rc == 0 ? 0 : errno_of_lmdb(rc);
	}
	free_handle(h);
	return err;
}

void LmdbDb::free_handle(LmdbDb *h) noexcept
{
	end_walk(*h);
	if (h->fork_generation != process_generation()) {
		// In a child of fork() only this library's memory goes: the
		// transactions, the descriptors and any staged file are the
		// parent's.
		if (h->env != nullptr) {
			keep_inherited(*h->env, h->read);
			keep_inherited(*h->env, h->write);
		}
		delete h;
		return;
	}
	if (h->read != nullptr)
		mdb_txn_abort(h->read);
	if (h->write != nullptr)
		mdb_txn_abort(h->write);
	// No call returns holding the writer lock but inside a group, and
	// every caller ended its group first: only the presence lock goes,
	// which a child of fork() would otherwise keep for the description
	// it shares.
	if (h->fd >= 0) {
		drop_presence(h->fd);
		::close(h->fd);
	}
	if (h->env != nullptr)
		release_env(h->env, h->busy);
	if (h->staged)
		unlinkat(h->place.dir, h->staged_name.c_str(), 0);
	if (h->place.dir >= 0)
		::close(h->place.dir);
	delete h;
}
