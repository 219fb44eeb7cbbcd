// SPDX-License-Identifier: MIT
// How a call on a file handle fails, and what a failure does to the
// handle's group: the contract's rule (engine_kit.h) over SQLite's
// transactions.  A store or delete that fails inside a group fails the
// group (the kit's rule), and the engine undoes it at once, with ROLLBACK
// unless SQLite has undone it already; a failure SQLite answers by
// undoing the group itself fails the group whatever call met it.  Either
// way the records read ahead are dropped, since they may hold what the
// group had stored.  A group ends committed whole, by db_commit, a close
// or db_publish, or undone whole.  A read group (a read transaction, on a
// read-only handle) fails only when SQLite ends its transaction on a
// failed read, and ends by COMMIT too.
#include "file_handle.h"

#include "file_cache.h"

#include <cassert>

void FileDb::assert_legal() const noexcept
{
	assert(!snapshot_held || (registered && log_index != nullptr && !group.open()));
	assert(!readonly || staging.name.empty());
	assert(!alone || (readonly && !snapshot_held));
	assert(!alone_locked || alone);
	assert(!readonly || !group.open() || group.failed() ||
		sqlite3_txn_state(conn.get(), "main") == SQLITE_TXN_READ);
	assert(!answer_from_walk || (walking && ahead.has_current()));
}

Outcome sqlite_failure(FileDb &f, int rc) noexcept
{
	int err = errno_of_sqlite(f.conn.get(), rc);
	if (f.group.open() && sqlite3_get_autocommit(f.conn.get()) && f.group.fail(err))
		f.drop_read_ahead();
	return Outcome::failed(err);
}

void FileDb::undo_group() noexcept
{
	if (!sqlite3_get_autocommit(conn.get()))
		exec(conn.get(), "ROLLBACK");
	drop_read_ahead();
	end_group_page_cache(*this);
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
		f.drop_read_ahead();
	}
	end_group_page_cache(f);
	return err;
}
