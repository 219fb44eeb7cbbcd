// SPDX-License-Identifier: MIT
// The snapshot a handle reads through, taken and given up (lmdb_handle.h
// says when), and the reader slot under it: a transaction given up goes
// to the environment's spares, and one is taken from there before LMDB
// is asked for a slot anew.
#include "lmdb_handle.h"
#include "lmdb_tuning.h"

#include <cassert>

namespace {}  // namespace

int renew_snapshot(LmdbDb &h, std::string_view *key)
{
	if (h.walk.cursor && h.walk.epoch != h.env->map_epoch)
		park_walk(h);
	if (in_read_group(h))
		return 0;
	int rc;
	if (h.read != nullptr) {
		park_walk(h);
		if (key != nullptr && in_a_view(*h.env, key->data(), key->size())) {
			h.key_argument.assign(*key);
			*key = h.key_argument;
		}
		mdb_txn_reset(h.read);
		rc = mdb_txn_renew(h.read);
	} else {
		rc = take_read(*h.env, h.read);
	}
	if (rc == 0) {
		h.read_txnid = mdb_txn_id(h.read);
	} else if (h.read != nullptr) {
		mdb_txn_abort(h.read);
		h.read = nullptr;
	}
	return rc;
}

int retry_renewal(LmdbDb &h, int rc, RenewalRetry &retry) noexcept
{
	if (rc == MDB_MAP_RESIZED && retry.growths++ < lmdb_tuning::most_read_growths)
		return grow_map(*h.env, false);
	if (rc != MDB_READERS_FULL)
		return rc;
	// Once at once: a slot of a dead process may be free now.
	clear_stale_readers(*h.env);
	if (!retry.slot_wait) {
		retry.slot_wait.emplace(h.wait_ms);
		return 0;
	}
	return retry.slot_wait->pause() ? 0 : rc;
}

void release_snapshot(LmdbDb &h) noexcept
{
	assert(!h.walk.cursor || h.write != nullptr);
	if (h.read == nullptr)
		return;
	give_read(*h.env, h.read);
	h.read = nullptr;
}

int give_up_snapshot(LmdbDb &h) noexcept
{
	try {
		park_walk(h);
	} catch (const std::bad_alloc &) {
		return ENOMEM;
	}
	release_snapshot(h);
	return 0;
}

DBT hand_out_copy(std::string_view bytes, std::string &copy)
{
	copy.assign(bytes);
	return DBT{copy.data(), copy.size()};
}
