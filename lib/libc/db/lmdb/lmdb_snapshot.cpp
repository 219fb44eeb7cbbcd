// SPDX-License-Identifier: MIT
// The snapshot a handle reads through, begun and given up (lmdb_db.h
// says when).
#include "lmdb_db.h"

#include <cassert>

int renew_snapshot(LmdbDb &h, std::string_view *key)
{
	if (h.walk.cursor && h.walk.epoch != h.env->map_epoch)
		park_walk(h);
	if (h.read_active) {
		// Parking copies the walk's last key, which may lie in the view, so it comes before the
		// reset.
		park_walk(h);
		// The caller's key may lie there too; it is copied and repointed first.
		if (key != nullptr && in_a_view(*h.env, key->data(), key->size())) {
			h.key_argument.assign(*key);
			*key = h.key_argument;
		}
		reset_snapshot(h);
	}
	int rc = h.read == nullptr ? mdb_txn_begin(h.env->env, nullptr, MDB_RDONLY, &h.read) : mdb_txn_renew(h.read);
	if (rc == 0) {
		h.read_active = true;
		h.read_txnid = mdb_txn_id(h.read);
	} else if (h.read != nullptr) {
		// A transaction that failed to renew is dropped, so the next call begins a new one.
		mdb_txn_abort(h.read);
		h.read = nullptr;
	}
	return rc;
}

void reset_snapshot(LmdbDb &h) noexcept
{
	assert(!h.walk.cursor || h.write != nullptr);
	mdb_txn_reset(h.read);
	h.read_active = false;
}

// On ENOMEM the snapshot and the walk's cursor stay as they were.
int give_up_snapshot(LmdbDb &h) noexcept
{
	try {
		park_walk(h);
	} catch (const std::bad_alloc &) {
		return ENOMEM;
	}
	if (h.read_active)
		reset_snapshot(h);
	return 0;
}

DBT hand_out_copy(std::string_view bytes, std::string &copy)
{
	copy.assign(bytes);
	return DBT{copy.data(), copy.size()};
}
