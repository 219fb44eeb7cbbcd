// SPDX-License-Identifier: MIT
// Walks in key order.  A step hands out the next record read ahead (the
// engine kit's ReadAhead); when none is left it reads the records after
// the cursor's key, a few at first and more as the walk goes on.  A seek
// (db_seek) sets the cursor and reads the first batch from its key on, as
// a walk's first step reads one from the first key: the walk goes on from
// there.  A store or delete through the handle drops what was read ahead,
// so the walk sees its own changes after the cursor and skips or repeats
// no key.  Changes made through other handles during a walk may be seen
// a batch late.  A fetch of the key a step returned, as the next call
// after that step, is answered from the batch: as fresh as the key
// itself.  The batches' sizes are the engine kit's.
//
// Every key a walk hands out is above the one before: SQLite reads a
// b-tree in the order its pages give, and a damaged one may give keys
// out of order, or rows that no writer of this library makes.  A step
// that reads a batch holding such a record fails with EIO, so that a
// walk of a damaged file ends, and says why.
#include "file_walk.h"

#include "file_alone.h"
#include "file_records.h"
#include "file_snapshot.h"

namespace {

// Where a batch begins: at the first key, after the cursor's key, or at
// the cursor's key.
enum class BatchStart { first_key, after_cursor, at_cursor };

// Whether key may come after previous in a batch that starts at start:
// keys strictly ascend, from the cursor on.  A records b-tree out of
// order hands out keys that break this, and a walk that took them could
// come round to the same keys for ever.
bool in_order(std::string_view key, std::string_view previous, bool first, BatchStart start) noexcept
{
	if (!first)
		return key > previous;
	return start == BatchStart::first_key || (start == BatchStart::after_cursor ? key > previous : key >= previous);
}

// Reads the records of one batch into f.ahead; on failure, none.
int read_ahead(FileDb &f, BatchStart start)
{
	ReadAhead &a = f.ahead;
	a.clear();
	f.answer_from_walk = false;
	bool keyed = start != BatchStart::first_key;
	sqlite3_stmt *stmt = start == BatchStart::first_key ? f.sql.first.get()
		: start == BatchStart::after_cursor         ? f.sql.next.get()
							    : f.sql.from.get();
	StepScope scope(stmt);
	int rc = SQLITE_OK;
	if (keyed)
		rc = sqlite3_bind_blob64(stmt, 1, f.cursor.data(), f.cursor.size(), SQLITE_STATIC);
	if (rc == SQLITE_OK)
		rc = sqlite3_bind_int64(stmt, keyed ? 2 : 1, static_cast<sqlite3_int64>(f.batch_limit));
	while (rc == SQLITE_OK && a.bytes() < walk_most_bytes) {
		rc = sqlite3_step(stmt);
		if (rc != SQLITE_ROW)
			break;
		bool first = a.count() == 0;
		std::string_view key;
		rc = blob_of(stmt, 0, key);
		if (rc == SQLITE_OK && !in_order(key, first ? std::string_view(f.cursor) : a.last_key(), first, start))
			rc = SQLITE_CORRUPT;
		RecordData data(f);
		if (rc == SQLITE_OK)
			rc = data.read(stmt, 1);
		if (rc == SQLITE_OK)
			a.add(key, data.bytes());
	}
	f.batch_limit = next_walk_batch(f.batch_limit, a.count(), a.bytes());
	if (rc == SQLITE_DONE || rc == SQLITE_OK)  // the end, or a batch full
		return SQLITE_OK;
	a.clear();
	return rc;
}

// Reads a batch in the handle's snapshot.
Outcome read_batch(FileDb &f, BatchStart start)
{
	FileRead read(f);
	if (int err = read.err())
		return Outcome::failed(err);
	int rc = read_in_snapshot(f, [&] { return read_ahead(f, start); });
	return outcome_of_sqlite(f, rc);
}

// Hands out the next record read ahead, the cursor's, as a step's result.
Outcome hand_out(FileDb &f, DBT &key, DBT &data) noexcept
{
	f.ahead.take(key, data);
	f.answer_from_walk = true;
	return Outcome::done();
}

// A walk's step: from the first key, or on from the cursor.
Outcome step(FileDb &f, DBT &key, DBT &data, bool from_start)
{
	ReadAhead &a = f.ahead;
	if (from_start || a.exhausted()) {
		if (from_start)
			f.batch_limit = walk_first_batch;
		else if (a.has_current())
			f.cursor.assign(a.current_key());
		Outcome read = read_batch(f, from_start ? BatchStart::first_key : BatchStart::after_cursor);
		if (!read.ok())
			return read;
		if (a.count() == 0) {
			f.walking = f.walking && !from_start;
			return Outcome::none();
		}
	}
	f.walking = true;
	return hand_out(f, key, data);
}

}  // namespace

Outcome FileDb::first(DBT &key, DBT &data)
{
	return step(*this, key, data, true);
}

Outcome FileDb::next(DBT &key, DBT &data)
{
	return step(*this, key, data, !walking);
}

// Past the last key the walk stands at its end, its cursor on key: a
// step returns 1 there, or a key stored after it since.
Outcome FileDb::seek(std::string_view key, DBT &found_key, DBT &found_data)
{
	if (int rc = prepare_from(*this))
		return sqlite_failure(*this, rc);
	batch_limit = walk_first_batch;
	cursor.assign(key);
	walking = true;
	Outcome read = read_batch(*this, BatchStart::at_cursor);
	if (!read.ok())
		return read;
	return ahead.count() == 0 ? Outcome::none() : hand_out(*this, found_key, found_data);
}

bool walk_data_of(FileDb &f, std::string_view key, DBT *data) noexcept
{
	bool answerable = f.walking && f.answer_from_walk;
	f.answer_from_walk = false;
	if (!answerable || f.ahead.current_key() != key)
		return false;
	std::string_view bytes = f.ahead.current_data();
	*data = DBT{const_cast<char *>(bytes.data()), bytes.size()};
	return true;
}
