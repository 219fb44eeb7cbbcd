// SPDX-License-Identifier: MIT
// How a call on a file handle fails, and what a failure does to the
// handle's group: the contract's rule (engine_kit.h) over SQLite's
// transactions.  A store or delete that fails inside a group undoes the
// group at once, with ROLLBACK unless SQLite has undone it already; a
// failure SQLite answers by undoing the group itself fails the group
// whatever call met it.  Either way the records read ahead are dropped,
// since they may hold what the group had stored.  A group ends committed
// whole, by db_commit, a close or db_publish, or undone whole.  A read
// group (a read transaction, on a read-only handle) fails only when
// SQLite ends its transaction on a failed read, and ends by COMMIT too.
#include "file_handle.h"

#include <cassert>

void assert_legal([[maybe_unused]] const FileDb &f) noexcept
{
	assert(!f.snapshot_held || (f.registered && f.log_index != nullptr && !f.group.open()));
	assert(!f.readonly || f.staging.name.empty());
	assert(!f.alone || (f.readonly && !f.snapshot_held));
	assert(!f.alone_locked || f.alone);
	assert(!f.readonly || !f.group.open() || f.group.failed() ||
	       sqlite3_txn_state(f.conn.get(), "main") == SQLITE_TXN_READ);
	assert(!f.answer_from_walk || (f.walking && f.ahead.has_current()));
}

int fail_sqlite(FileDb &f, int rc) noexcept
{
	int err = errno_of_sqlite(f.conn.get(), rc);
	if (f.group.open() && sqlite3_get_autocommit(f.conn.get()) && f.group.fail(err))
		forget_read_ahead(f);
	return fail_call(f, err);
}

int fail_write(FileDb &f, int err) noexcept
{
	if (f.group.fail(err)) {
		if (!sqlite3_get_autocommit(f.conn.get()))
			exec(f.conn.get(), "ROLLBACK");
		forget_read_ahead(f);
	}
	return fail_call(f, err);
}

int commit_group(FileDb &f) noexcept
{
	sqlite3 *conn = f.conn.get();
	int err = f.group.end();
	if (err == 0 && sqlite3_get_autocommit(conn))
		err = EIO;  // undone under the handle by a call that failed
	if (err == 0) {
		int rc = exec(conn, "COMMIT");
		if (rc != SQLITE_OK)
			err = errno_of_sqlite(conn, rc);
	}
	if (err != 0) {
		if (!sqlite3_get_autocommit(conn))
			exec(conn, "ROLLBACK");
		forget_read_ahead(f);
	}
	return err;
}

FileDb *usable_file_db(DB *db) noexcept
{
	FileDb *f = &file_db(db);
	if (is_stale(*f)) {
		fail_call(*f, ESTALE);
		return nullptr;
	}
	assert_legal(*f);
	return f;
}
