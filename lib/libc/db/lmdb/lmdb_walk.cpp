// SPDX-License-Identifier: MIT
// Walks in key order, on a cursor kept between calls (lmdb_handle.h: live
// and parked walks).  A step of a live walk is one step of its cursor; a
// parked walk, or one begun anew, places a cursor by a search.  A walk
// that found no key after its place stays parked there, so that a later
// step finds a key stored after it meanwhile.
#include "lmdb_handle.h"

namespace {

// Where the walk goes on, once its cursor can no longer say: after the
// key it handed out last.
void save_place(LmdbDb::Walk &walk)
{
	walk.parked.assign(static_cast<const char *>(walk.key.data), walk.key.size);
	walk.after = true;
}

void start_walk(LmdbDb &h, std::string_view from)
{
	end_walk(h);
	h.walk.parked.assign(from);
	h.walk.after = false;
	h.walk.walking = true;
}

// Out of line, so that the common path of a step stays small.
[[gnu::noinline]] void end_walk_cursor(LmdbDb &h) noexcept
{
	h.walk.cursor.reset();
}

// Places a cursor where the parked walk goes on.
[[gnu::noinline]] int place_cursor(LmdbDb &h, MDB_txn *txn)
{
	LmdbDb::Walk &walk = h.walk;
	walk.cursor.emplace(*h.tree, txn);
	walk.epoch = h.env->map_epoch;
	int rc = walk.cursor->status();
	if (rc != 0 || !walk.after)
		return rc != 0 ? rc : walk.cursor->seek(walk.parked);
	// The key right after the parked one is it with a zero byte.
	std::string next = walk.parked;
	next.push_back('\0');
	return walk.cursor->seek(next);
}

// The next record of the walk, handed out in key and data: 0, or
// MDB_NOTFOUND past the last, the walk then parked where it stood.  The
// key a live walk handed out last is in the view or in key_out, which the
// cursor's step leaves alone; the data is handed out before the key, so
// that key_out still holds it when either copy fails.
[[gnu::always_inline]] inline int step(LmdbDb &h, MDB_txn *txn, DBT *key, DBT *data)
{
	LmdbDb::Walk &walk = h.walk;
	if (walk.cursor) {
		if (int rc = walk.cursor->next()) {
			park_walk(h);
			return rc;
		}
	} else if (int rc = place_cursor(h, txn)) {
		end_walk_cursor(h);
		return rc;
	}
	*data = hand_out(h, walk.cursor->data(), h.data_out);
	DBT handed = hand_out(h, walk.cursor->key(), h.key_out);
	*key = handed;
	walk.key = handed;
	return 0;
}

// After a step threw: the walk parked where it stood (after the key it
// handed out last when it was live), or, when not even that can be
// copied, ended; and the snapshot given up.
void recover_walk(LmdbDb &h, bool was_live) noexcept
{
	LmdbDb::Walk &walk = h.walk;
	if (!walk.cursor)
		return;
	if (was_live) {
		try {
			save_place(walk);
		} catch (...) {
			walk.walking = false;
		}
	}
	walk.cursor.reset();
	if (!in_read_group(h))
		release_snapshot(h);
}

// Runs a step through the handle's snapshot.
[[gnu::always_inline]] inline Outcome walk_call(LmdbDb &h, DBT *key, DBT *data)
{
	bool was_live = h.walk.cursor.has_value();
	int rc;
	try {
		rc = with_read(h, true, nullptr, [&](MDB_txn *txn) { return step(h, txn, key, data); });
	} catch (...) {
		recover_walk(h, was_live);
		throw;
	}
	return record_outcome_of_lmdb(rc);
}

}  // namespace

Outcome LmdbDb::first(DBT &key, DBT &data)
{
	start_walk(*this, {});
	return walk_call(*this, &key, &data);
}

Outcome LmdbDb::next(DBT &key, DBT &data)
{
	if (!walk.walking)
		start_walk(*this, {});
	return walk_call(*this, &key, &data);
}

Outcome LmdbDb::seek(std::string_view key, DBT &found_key, DBT &found_data)
{
	start_walk(*this, key);
	return walk_call(*this, &found_key, &found_data);
}

void park_walk(LmdbDb &h)
{
	if (!h.walk.cursor)
		return;
	save_place(h.walk);
	h.walk.cursor.reset();
}

void end_walk(LmdbDb &h) noexcept
{
	h.walk.walking = false;
	if (!h.walk.cursor)
		return;
	if (h.fork_generation != process_generation()) {
		MDB_cursor *parents = h.walk.cursor->abandon();
		if (h.env != nullptr)
			keep_inherited(*h.env, parents);
	}
	h.walk.cursor.reset();
}
