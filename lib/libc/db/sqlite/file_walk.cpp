// SPDX-License-Identifier: MIT
// Walks in key order.  A step hands out the next record read ahead; when
// none is left it reads the records after the cursor's key, a few at
// first and more as the walk goes on.  A seek (db_seek) sets the cursor
// and reads the first batch from its key on, as a walk's first step
// reads one from the first key: the walk goes on from there.  A store or
// delete through the handle drops what was read ahead, so the walk sees
// its own changes after the cursor and skips or repeats no key.  Changes made through
// other handles during a walk may be seen a batch late.  A fetch of the
// key a step returned, as the next call after that step, is answered
// from the batch: as fresh as the key itself.  The batches' sizes are the
// engine kit's.
#include "file_walk.h"

#include "file_records.h"
#include "file_snapshot.h"


namespace {

// Where a batch begins: at the first key, after the cursor's key, or at
// the cursor's key.
enum class BatchStart { first_key, after_cursor, at_cursor };

int read_ahead(FileDb &f, BatchStart start)
{
	WalkBatches &a = f.ahead;
	a.bytes.clear();
	a.records.clear();
	a.next = 0;
	a.last_current = false;
	bool keyed = start != BatchStart::first_key;
	sqlite3_stmt *stmt = start == BatchStart::first_key ? f.sql.first.get()
		: start == BatchStart::after_cursor       ? f.sql.next.get()
							  : f.sql.from.get();
	StepScope scope(stmt);
	int rc = SQLITE_OK;
	if (keyed)
		rc = sqlite3_bind_blob64(stmt, 1, f.cursor.data(), f.cursor.size(), SQLITE_STATIC);
	if (rc == SQLITE_OK)
		rc = sqlite3_bind_int64(stmt, keyed ? 2 : 1, static_cast<sqlite3_int64>(a.limit));
	while (rc == SQLITE_OK && a.bytes.size() < walk_most_bytes) {
		rc = sqlite3_step(stmt);
		if (rc != SQLITE_ROW)
			break;
		WalkBatches::Record r{};
		r.key = a.bytes.size();
		r.key_size = append_column(a.bytes, stmt, 0);
		r.data = a.bytes.size();
		rc = append_data(f, a.bytes, stmt, 1, &r.data_size);
		if (rc != SQLITE_OK)
			break;
		a.records.push_back(r);
	}
	a.limit = next_walk_batch(a.limit, a.records.size(), a.bytes.size());
	return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Reads a batch in the handle's snapshot: 0, or -1 for a failed call.
int read_batch(FileDb &f, BatchStart start)
{
	SnapshotScope snapshot(f);
	int rc = read_ahead(f, start);
	if (rc == SQLITE_OK)
		return 0;
	snapshot.failed();
	return fail_sqlite(f, rc);
}

// Hands out the next record read ahead, the cursor's, as a step's result.
int hand_out(FileDb &f, DBT *key, DBT *data) noexcept
{
	WalkBatches &a = f.ahead;
	const WalkBatches::Record &r = a.records[a.next++];
	a.last_current = true;
	*key = DBT{a.bytes.data() + r.key, r.key_size};
	*data = DBT{a.bytes.data() + r.data, r.data_size};
	return 0;
}

}  // namespace

int file_seq(const DB *db, DBT *key, DBT *data, unsigned int flags) noexcept
{
	FileDb &f = file_db(db);
	int err = unusable(f);
	if (err == 0)
		err = check_seq_flags(flags);
	if (err != 0)
		return fail_call(f, err);
	return guarded_call(f, [&] {
		WalkBatches &a = f.ahead;
		bool from_start = flags == DB_SEQ_FIRST || !f.walking;
		if (from_start || a.next == a.records.size()) {
			if (from_start) {
				a.limit = walk_first_batch;
			} else if (a.next > 0) {
				const WalkBatches::Record &last = a.records[a.next - 1];
				f.cursor.assign(a.bytes, last.key, last.key_size);
			}
			if (read_batch(f, from_start ? BatchStart::first_key : BatchStart::after_cursor) != 0)
				return -1;
			if (a.records.empty()) {
				f.walking = f.walking && !from_start;
				return 1;
			}
		}
		f.walking = true;
		return hand_out(f, key, data);
	});
}

// Past the last key the walk stands at its end, its cursor on key: a
// step returns 1 there, or a key stored after it since.
int file_seek(DB *db, const DBT *key, DBT *retkey, DBT *retdata) noexcept
{
	FileDb &f = file_db(db);
	std::string_view start;
	int err = unusable(f);
	if (err == 0 && (key == nullptr || retkey == nullptr || retdata == nullptr))
		err = EINVAL;
	if (err == 0)
		err = bytes_of(*key, f.record_limit, start);
	if (err != 0)
		return fail_call(f, err);
	if (int rc = prepare_from(f))
		return fail_sqlite(f, rc);
	return guarded_call(f, [&] {
		f.ahead.limit = walk_first_batch;
		f.cursor.assign(start);
		f.walking = true;
		if (read_batch(f, BatchStart::at_cursor) != 0)
			return -1;
		return f.ahead.records.empty() ? 1 : hand_out(f, retkey, retdata);
	});
}

bool walk_data_of(FileDb &f, std::string_view key, DBT *data) noexcept
{
	WalkBatches &a = f.ahead;
	bool answerable = f.walking && a.last_current && a.next != 0;
	a.last_current = false;
	if (!answerable)
		return false;
	const WalkBatches::Record &r = a.records[a.next - 1];
	if (std::string_view(a.bytes.data() + r.key, r.key_size) != key)
		return false;
	*data = DBT{a.bytes.data() + r.data, r.data_size};
	return true;
}
