// SPDX-License-Identifier: MIT
// Walks in key order.  A step hands out the next record read ahead; when
// none is left it reads the records after the cursor's key, a few at
// first and more as the walk goes on.  A store or delete through the
// handle drops what was read ahead, so the walk sees its own changes
// after the cursor and skips or repeats no key.  Changes made through
// other handles during a walk may be seen a batch late.  A fetch of the
// key a step returned, as the next call after that step, is answered
// from the batch: as fresh as the key itself.
#include "file_db.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t first_limit = 16;
constexpr size_t most_records = 256;
constexpr size_t most_bytes = 256 * 1024;

int read_ahead(FileDb &f, bool from_start)
{
	ReadAhead &a = f.ahead;
	a.bytes.clear();
	a.records.clear();
	a.next = 0;
	sqlite3_stmt *stmt = from_start ? f.sql.first.get() : f.sql.next.get();
	StepScope scope(stmt);
	int rc = SQLITE_OK;
	if (!from_start)
		rc = sqlite3_bind_blob64(stmt, 1, f.cursor.data(), f.cursor.size(), SQLITE_STATIC);
	if (rc == SQLITE_OK)
		rc = sqlite3_bind_int64(stmt, from_start ? 1 : 2, static_cast<sqlite3_int64>(a.limit));
	while (rc == SQLITE_OK && a.bytes.size() < most_bytes) {
		rc = sqlite3_step(stmt);
		if (rc != SQLITE_ROW)
			break;
		ReadAhead::Record r{};
		r.key = a.bytes.size();
		r.key_size = file_db_append_column(a.bytes, stmt, 0);
		r.data = a.bytes.size();
		rc = file_records_append_data(f, a.bytes, stmt, 1, &r.data_size);
		if (rc != SQLITE_OK)
			break;
		a.records.push_back(r);
	}
	a.limit = std::min(a.limit * 2, most_records);
	return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

}  // namespace

int file_seq(const DB *db, DBT *key, DBT *data, unsigned int flags) noexcept
{
	FileDb &f = file_db(db);
	if (int err = file_db_unusable(f); err != 0)
		return file_db_fail(f, err);
	if (flags != DB_SEQ_FIRST && flags != DB_SEQ_NEXT)
		return file_db_fail(f, EINVAL);
	return file_db_guarded(f, [&] {
		ReadAhead &a = f.ahead;
		bool from_start = flags == DB_SEQ_FIRST || !f.walking;
		if (from_start || a.next == a.records.size()) {
			if (from_start) {
				a.limit = first_limit;
			} else if (a.next > 0) {
				const ReadAhead::Record &last = a.records[a.next - 1];
				f.cursor.assign(a.bytes, last.key, last.key_size);
			}
			SnapshotScope snapshot(f);
			int rc = read_ahead(f, from_start);
			if (rc != SQLITE_OK) {
				snapshot.failed();
				return file_db_fail_sqlite(f, rc);
			}
			if (a.records.empty()) {
				f.walking = f.walking && !from_start;
				return 1;
			}
		}
		const ReadAhead::Record &r = a.records[a.next++];
		f.walking = true;
		a.last_current = true;
		*key = DBT{a.bytes.data() + r.key, r.key_size};
		*data = DBT{a.bytes.data() + r.data, r.data_size};
		return 0;
	});
}

void file_walk_forget_read_ahead(FileDb &f) noexcept
{
	f.ahead.records.resize(f.ahead.next);
	f.ahead.last_current = false;
}

bool file_walk_data_of(FileDb &f, const DBT &key, DBT *data) noexcept
{
	ReadAhead &a = f.ahead;
	bool answerable = f.walking && a.last_current && a.next != 0;
	a.last_current = false;
	if (!answerable)
		return false;
	const ReadAhead::Record &r = a.records[a.next - 1];
	if (r.key_size != key.size || (key.size != 0 && std::memcmp(a.bytes.data() + r.key, key.data, key.size) != 0))
		return false;
	*data = DBT{a.bytes.data() + r.data, r.data_size};
	return true;
}
