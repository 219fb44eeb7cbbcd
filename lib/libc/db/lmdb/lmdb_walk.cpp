// SPDX-License-Identifier: MIT
// Walks in key order.  A step hands out the next record read ahead; when
// none is left it reads the records after the cursor's key in one read
// transaction, a few at first and more as the walk goes on (the kit's
// batch sizes).  A store or delete through the handle drops what was read
// ahead, so the walk sees its own changes after the cursor and skips or
// repeats no key; changes made through other handles may be seen a batch
// late.  A fetch of the key a step returned, as the next call after that
// step, is answered from the batch: as fresh as the key itself.
#include "lmdb_db.h"

namespace {

// Reads the records from the first key not below from, up to limit of
// them, into the read-ahead.
int read_ahead(LmdbDb &h, std::string_view from, size_t limit)
{
	h.ahead.clear();
	return with_read(h, [&](MDB_txn *txn) {
		TreeCursor cursor(*h.tree, txn);
		int rc = cursor.seek(from);
		while (rc == 0) {
			h.ahead.add(cursor.key(), cursor.data());
			if (h.ahead.count() >= limit || h.ahead.bytes() > walk_most_bytes)
				break;
			rc = cursor.next();
		}
		return rc == MDB_NOTFOUND ? 0 : rc;
	});
}

// Hands out the next record read ahead; 1 when there is none.
int hand_out(LmdbDb &h, DBT *key, DBT *data) noexcept
{
	if (h.ahead.exhausted())
		return 1;
	h.ahead.take(*key, *data);
	h.walking = true;
	h.answer_from_walk = true;
	return 0;
}

// Reads a batch from the first key not below from and hands out its
// first record; 1, the walk then standing at from, when there is none.
int walk_from(LmdbDb &h, std::string from, size_t limit, DBT *key, DBT *data)
{
	h.walk_limit = limit;
	int rc = read_ahead(h, from, limit);
	if (rc != 0) {
		h.ahead.clear();
		h.walking = false;
		return fail_lmdb(h, rc);
	}
	if (h.ahead.exhausted()) {
		h.resume_at = std::move(from);
		return 1;
	}
	h.resume_at.reset();
	return hand_out(h, key, data);
}

}  // namespace

int lmdb_seq(const DB *db, DBT *key, DBT *data, unsigned int flags) noexcept
{
	LmdbDb &h = lmdb_db(db);
	h.answer_from_walk = false;
	int err = record_call_refused(h);
	if (err == 0)
		err = check_seq_flags(flags);
	if (err != 0)
		return fail_call(h, err);
	return guarded_call(h, [&] {
		if (flags == DB_SEQ_FIRST || !h.walking) {
			int status = walk_from(h, {}, walk_first_batch, key, data);
			if (status == 1)
				h.walking = false;
			return status;
		}
		if (!h.ahead.exhausted())
			return hand_out(h, key, data);
		// The key right after the cursor's is the cursor's with a zero byte.
		std::string from;
		if (h.resume_at) {
			from = *h.resume_at;
		} else {
			from = h.ahead.current_key();
			from.push_back('\0');
		}
		size_t limit = next_walk_batch(h.walk_limit, h.ahead.count(), h.ahead.bytes());
		return walk_from(h, std::move(from), limit, key, data);
	});
}

int lmdb_seek(DB *db, const DBT *key, DBT *retkey, DBT *retdata) noexcept
{
	LmdbDb &h = lmdb_db(db);
	h.answer_from_walk = false;
	std::string_view k;
	int err = record_call_refused(h);
	if (err == 0 && (key == nullptr || retkey == nullptr || retdata == nullptr))
		err = EINVAL;
	if (err == 0)
		err = bytes_of(*key, UINT32_MAX, k);
	if (err != 0)
		return fail_call(h, err);
	return guarded_call(h, [&] {
		h.walking = true;
		return walk_from(h, std::string(k), walk_first_batch, retkey, retdata);
	});
}

bool walk_answers(LmdbDb &h, std::string_view key, DBT *data) noexcept
{
	bool answerable = h.answer_from_walk && h.ahead.has_current() && h.ahead.current_key() == key;
	h.answer_from_walk = false;
	if (!answerable)
		return false;
	std::string_view d = h.ahead.current_data();
	*data = DBT{const_cast<char *>(d.data()), d.size()};
	return true;
}
