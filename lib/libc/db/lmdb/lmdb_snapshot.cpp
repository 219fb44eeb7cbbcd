// SPDX-License-Identifier: MIT
// The snapshot a handle reads through, and how the bytes it finds there
// are handed out (lmdb_db.h says when it is held and given up).
#include "lmdb_db.h"

#include <cassert>

namespace {

// Whether a transaction was committed since txn began: LMDB's last one,
// as the meta pages say, is not txn's.  A commit acknowledged anywhere
// has written its meta page before it returned.
bool committed_since(const SharedEnv &env, MDB_txn *txn) noexcept
{
	MDB_envinfo info;
	return mdb_env_info(env.env, &info) != 0 || info.me_last_txnid != mdb_txn_id(txn);
}

void reset_read(LmdbDb &h) noexcept
{
	assert(!h.walk.cursor || h.write != nullptr);
	mdb_txn_reset(h.read);
	h.read_active = false;
}

}  // namespace

int refresh_snapshot(LmdbDb &h, std::string_view *key)
{
	if (h.walk.cursor && h.walk.epoch != h.env->map_epoch)
		park_walk(h);
	if (h.read_active) {
		if (!committed_since(*h.env, h.read))
			return 0;
		park_walk(h);
		if (key != nullptr && in_a_view(*h.env, key->data(), key->size())) {
			h.key_argument.assign(*key);
			*key = h.key_argument;
		}
		reset_read(h);
	}
	int rc = h.read == nullptr ? mdb_txn_begin(h.env->env, nullptr, MDB_RDONLY, &h.read) : mdb_txn_renew(h.read);
	if (rc == 0) {
		h.read_active = true;
	} else if (h.read != nullptr) {
		mdb_txn_abort(h.read);
		h.read = nullptr;
	}
	return rc;
}

void end_snapshot_unless_kept(LmdbDb &h, bool kept) noexcept
{
	if (h.read_active && !kept && !h.walk.cursor)
		reset_read(h);
}

int give_up_snapshot(LmdbDb &h) noexcept
{
	try {
		park_walk(h);
	} catch (const std::bad_alloc &) {
		return ENOMEM;
	}
	if (h.read_active)
		reset_read(h);
	return 0;
}

void hand_out(LmdbDb &h, std::string_view bytes, std::string &copy, DBT &out)
{
	static char nothing;
	const char *at = bytes.empty() ? &nothing : stable_bytes(*h.env, bytes.data(), bytes.size());
	if (at == nullptr) {
		copy.assign(bytes);
		at = copy.data();
	}
	out = DBT{const_cast<char *>(at), bytes.size()};
}
