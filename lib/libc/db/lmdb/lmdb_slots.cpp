// SPDX-License-Identifier: MIT
// The slots of an LMDB handle, and the calls on a group.  What a slot
// returns is handed out of the handle's snapshot (lmdb_db.h), which holds
// it until the next call on the handle.
#include "lmdb_db.h"

#include "lmdb_locks.h"

#include <cerrno>
#include <cstdint>
#include <unistd.h>

namespace {

// The most bytes of a key or of data: LMDB's limit on a value.
constexpr size_t most_bytes = UINT32_MAX;

std::string_view view(const MDB_val &v) noexcept
{
	return v.mv_size != 0 ? std::string_view(static_cast<const char *>(v.mv_data), v.mv_size) : std::string_view();
}

// The checks of a call given one key, a fetch's or a delete's: the
// handle, the flags and the key's size.  0, or the errno it fails with.
int key_call_refused(LmdbDb &h, const DBT &key, unsigned int flags, std::string_view &k) noexcept
{
	int err = record_call_refused(h);
	if (err == 0)
		err = check_get_flags(flags);
	if (err == 0)
		err = bytes_of(key, most_bytes, k);
	return err;
}

int lmdb_get(const DB *db, const DBT *key, DBT *data, unsigned int flags) noexcept
{
	LmdbDb &h = lmdb_db(db);
	std::string_view k;
	if (int err = key_call_refused(h, *key, flags, k))
		return fail_call(h, err);
	return guarded_call(h, [&] {
		int rc = with_read(h, true, &k, [&](MDB_txn *txn) {
			if (walk_answers(h, k, *data))
				return 0;
			MDB_val found;
			int status = h.tree->get(txn, k, found);
			if (status == 0)
				*data = hand_out(h, view(found), h.data_out);
			return status;
		});
		if (rc == MDB_NOTFOUND)
			return 1;
		return rc == 0 ? 0 : fail_lmdb(h, rc);
	});
}

// A store or delete: refused before it starts, or made.  A failure
// inside an open group fails the group.  The walk is parked first; the
// snapshot, which key and data may lie in, goes once they were read.
int write_slot(LmdbDb &h, int err, const Change &change) noexcept
{
	if (err == 0 && h.readonly)
		err = EPERM;
	if (err == ESTALE || err == ECANCELED)
		return fail_call(h, err);
	try {
		park_walk(h);
	} catch (const std::bad_alloc &) {
		end_walk(h);
		if (err == 0)
			err = ENOMEM;
	}
	int rc = err == 0 ? write_change(h, change) : 0;
	end_snapshot_unless_kept(h, false);
	if (err != 0) {
		if (h.group.open() && !in_read_group(h)) {
			undo_group(h);
			h.group.fail(err);
		}
		return fail_call(h, err);
	}
	if (rc == MDB_KEYEXIST || rc == MDB_NOTFOUND)
		return 1;
	return rc == 0 ? 0 : fail_lmdb(h, rc);
}

int lmdb_put(const DB *db, DBT *key, const DBT *data, unsigned int flags) noexcept
{
	LmdbDb &h = lmdb_db(db);
	std::string_view k, d;
	int err = record_call_refused(h);
	if (err == 0)
		err = check_put_flags(flags);
	if (err == 0)
		err = bytes_of(*key, most_bytes, k);
	if (err == 0)
		err = bytes_of(*data, most_bytes, d);
	return write_slot(h, err, Change{Change::put, k, d, flags == DB_PUT_NOOVERWRITE});
}

int lmdb_del(const DB *db, const DBT *key, unsigned int flags) noexcept
{
	LmdbDb &h = lmdb_db(db);
	std::string_view k;
	int err = key_call_refused(h, *key, flags, k);
	return write_slot(h, err, Change{Change::remove, k, {}, false});
}

int lmdb_sync(const DB *db, unsigned int flags) noexcept
{
	LmdbDb &h = lmdb_db(db);
	if (int err = stale(h))
		return fail_call(h, err);
	if (int err = check_get_flags(flags))
		return fail_call(h, err);
	if (h.readonly)
		return 0;
	int rc = mdb_env_sync(h.env->env, 1);
	if (rc != 0)
		return fail_lmdb(h, rc);
	h.synced = true;
	return 0;
}

int lmdb_fd(const DB *db) noexcept
{
	LmdbDb &h = lmdb_db(db);
	if (int err = stale(h))
		return fail_call(h, err);
	return h.fd;
}

}  // namespace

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

int fail_lmdb(LmdbDb &h, int rc) noexcept
{
	return fail_call(h, errno_of_lmdb(rc));
}

int lmdb_begin(DB *db) noexcept
{
	LmdbDb *h = usable_handle(db);
	if (h == nullptr)
		return -1;
	if (h->group.open())
		return fail_call(*h, EINVAL);
	if (h->readonly)
		return guarded_call(*h, [&] {
			int rc = begin_read_group(*h);
			return rc == 0 ? 0 : fail_lmdb(*h, rc);
		});
	if (int err = give_up_snapshot(*h))
		return fail_call(*h, err);
	int rc = begin_group(*h);
	return rc == 0 ? 0 : fail_lmdb(*h, rc);
}

namespace {

// The handle whose open group db_commit or db_rollback may end, or null
// with the call failed: EINVAL with no group open, EBUSY in a thread
// other than the group's.
LmdbDb *group_to_end(DB *db) noexcept
{
	LmdbDb *h = usable_handle(db);
	if (h == nullptr)
		return nullptr;
	int err = !h->group.open() ? EINVAL : !group_thread_ok(*h) ? EBUSY : 0;
	if (err == 0)
		err = give_up_snapshot(*h);
	if (err != 0) {
		fail_call(*h, err);
		return nullptr;
	}
	return h;
}

}  // namespace

int lmdb_commit(DB *db) noexcept
{
	LmdbDb *h = group_to_end(db);
	if (h == nullptr)
		return -1;
	int err = end_group(*h);
	return err == 0 ? 0 : fail_call(*h, err);
}

int lmdb_rollback(DB *db) noexcept
{
	LmdbDb *h = group_to_end(db);
	if (h == nullptr)
		return -1;
	undo_group(*h);
	h->group.end();
	return 0;
}

int lmdb_set_wait(DB *db, unsigned int milliseconds) noexcept
{
	LmdbDb *h = usable_handle(db);
	if (h == nullptr)
		return -1;
	h->wait_ms = milliseconds;
	return 0;
}

// Frees the handle.  An open group is committed, or undone when it
// failed; a writer's commits are made durable.  A group that another
// thread began cannot be ended here: its transaction, and the writer
// lock, are left as they are, and other writers then wait in vain until
// the process ends.  In a child of fork() only this library's memory goes.
int lmdb_close(DB *db) noexcept
{
	LmdbDb *h = &lmdb_db(db);
	if (h->generation != process_generation()) {
		lmdb_free(h);
		return 0;
	}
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
	lmdb_free(h);
	if (err == 0)
		return 0;
	errno = err;
	return -1;
}

void lmdb_free(LmdbDb *h) noexcept
{
	end_walk(*h);
	if (h->generation != process_generation()) {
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
		close(h->fd);
	}
	if (h->env != nullptr)
		release_env(h->env, h->busy);
	if (h->staged)
		unlinkat(h->place.dir, h->staged_name.c_str(), 0);
	if (h->place.dir >= 0)
		close(h->place.dir);
	delete h;
}

void lmdb_fill_slots(LmdbDb &h) noexcept
{
	DB slots{};
	slots.type = DB_BTREE;
	slots.close = lmdb_close;
	slots.del = lmdb_del;
	slots.get = lmdb_get;
	slots.put = lmdb_put;
	slots.seq = lmdb_seq;
	slots.sync = lmdb_sync;
	slots.fd = lmdb_fd;
	fill_handle(h.db, slots, h);
}
