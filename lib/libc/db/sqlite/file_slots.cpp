// SPDX-License-Identifier: MIT
// The slots of a file handle.  Every result pointer points into the
// handle's own buffers, which the next call on the handle may overwrite.
#include "file_db.h"

#include <cerrno>
#include <new>

namespace {

// A store or delete of a group failed: the group is undone whole, and
// stays failed until db_commit.
int fail_group(FileDb &f, int err) noexcept
{
	if (f.in_transaction && f.group_error == 0) {
		if (!sqlite3_get_autocommit(f.conn.get()))
			file_db_exec(f.conn.get(), "ROLLBACK");
		f.group_error = err;
		file_walk_forget_read_ahead(f);
	}
	return file_db_fail(f, err);
}

// Checks a byte string passed in before any of its bytes is read.
int check_input(const DBT &dbt, size_t limit) noexcept
{
	if (dbt.data == nullptr && dbt.size != 0)
		return EINVAL;
	return dbt.size > limit ? E2BIG : 0;
}

int file_get(const DB *db, const DBT *key, DBT *data, unsigned int flags) noexcept
{
	FileDb &f = file_db(db);
	int err = file_db_unusable(f);
	if (err == 0 && flags != 0)
		err = EINVAL;
	if (err == 0)
		err = check_input(*key, f.record_limit);
	if (err != 0)
		return file_db_fail(f, err);
	if (file_walk_data_of(f, *key, data))
		return 0;
	return file_db_guarded(f, [&] {
		SnapshotScope snapshot(f);
		int rc = file_records_get(f, *key, f.data_out);
		if (rc == SQLITE_DONE)
			return 1;
		if (rc != SQLITE_ROW) {
			snapshot.failed();
			return file_db_fail_sqlite(f, rc);
		}
		*data = DBT{f.data_out.data(), f.data_out.size()};
		return 0;
	});
}

// Runs a store or delete; any failure inside a group fails the group.
template <class Body>
int write_call(FileDb &f, int err, Body &&body) noexcept
{
	if (err == 0 && f.readonly)
		err = EPERM;
	if (err == ECANCELED || err == ESTALE)
		return file_db_fail(f, err);
	if (err != 0)
		return fail_group(f, err);
	file_snapshot_end(f);
	bool changed = false;
	int rc = SQLITE_NOMEM;
	try {
		rc = body(&changed);
	} catch (...) {
	}
	if (rc != SQLITE_DONE)
		return fail_group(f, errno_of_sqlite(f.conn.get(), rc));
	if (!changed)
		return 1;
	file_walk_forget_read_ahead(f);
	return 0;
}

int file_put(const DB *db, DBT *key, const DBT *data, unsigned int flags) noexcept
{
	FileDb &f = file_db(db);
	int err = file_db_unusable(f);
	if (err == 0 && flags != 0 && flags != DB_PUT_NOOVERWRITE)
		err = EINVAL;
	if (err == 0)
		err = check_input(*key, f.record_limit);
	if (err == 0)
		err = check_input(*data, f.record_limit - key->size);
	return write_call(f, err, [&](bool *changed) {
		return file_records_put(f, *key, *data, flags == DB_PUT_NOOVERWRITE, changed);
	});
}

int file_del(const DB *db, const DBT *key, unsigned int flags) noexcept
{
	FileDb &f = file_db(db);
	int err = file_db_unusable(f);
	if (err == 0 && flags != 0)
		err = EINVAL;
	if (err == 0)
		err = check_input(*key, f.record_limit);
	return write_call(f, err, [&](bool *changed) { return file_records_del(f, *key, changed); });
}

int file_sync(const DB *db, unsigned int flags) noexcept
{
	FileDb &f = file_db(db);
	if (file_db_stale(f))
		return file_db_fail(f, ESTALE);
	if (flags != 0)
		return file_db_fail(f, EINVAL);
	if (f.readonly)
		return 0;
	int rc = file_db_sync_files(f.conn.get());
	return rc == SQLITE_OK ? 0 : file_db_fail_sqlite(f, rc);
}

int file_fd(const DB *db) noexcept
{
	FileDb &f = file_db(db);
	if (file_db_stale(f))
		return file_db_fail(f, ESTALE);
	return f.fd >= 0 ? f.fd : file_db_fail(f, ENOTSUP);
}

// Copies what the log holds into the database file and empties the log,
// without waiting for anyone: with a reader or writer on the log, as much
// as it can.  The log and index stay, so that a reader that cannot write
// beside the database needs neither to make them nor to read a long log.
int checkpoint_without_waiting(FileDb &f) noexcept
{
	f.wait_ms = 0;
	return sqlite3_wal_checkpoint_v2(f.conn.get(), "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
}

// Forgets the connection and its statements without a call into SQLite.
void abandon_connection(FileDb &f) noexcept
{
	f.sql.forget();
	file_fork_abandon(f.conn.release());
}

}  // namespace

// Frees the handle.  A group still open is committed; a writer's commits
// are made durable; a staged database is discarded.  In a process the handle crossed fork() into, only
// this library's memory is freed: SQLite's connection there is the
// parent's, and closing it could act on the parent's files and locks.
int file_close(DB *db) noexcept
{
	FileDb *f = &file_db(db);
	if (file_db_stale(*f)) {
		abandon_connection(*f);
		delete f;
		return 0;
	}
	file_snapshot_forget(*f);
	if (!f->staging.name.empty())
		return file_staged_discard(f);
	sqlite3 *conn = f->conn.get();
	int err = 0;
	if (f->in_transaction && f->group_error != 0) {
		err = f->group_error;
	} else if (f->in_transaction) {
		int rc = file_db_exec(conn, "COMMIT");
		if (rc != SQLITE_OK)
			err = errno_of_sqlite(conn, rc);
	}
	if (!f->readonly && checkpoint_without_waiting(*f) != SQLITE_OK) {
		int rc = file_db_sync_files(conn);
		if (rc != SQLITE_OK && err == 0)
			err = errno_of_sqlite(conn, rc);
	}
	delete f;
	if (err == 0)
		return 0;
	errno = err;
	return -1;
}

void file_db_fill_slots(FileDb &f) noexcept
{
	f.db.type = DB_BTREE;
	f.db.close = file_close;
	f.db.del = file_del;
	f.db.get = file_get;
	f.db.put = file_put;
	f.db.seq = file_seq;
	f.db.sync = file_sync;
	f.db.internal = static_cast<db_state *>(&f);
	f.db.fd = file_fd;
}

int file_db_fail(FileDb &f, int err) noexcept
{
	f.failed = 1;
	errno = err;
	return -1;
}

int file_db_fail_sqlite(FileDb &f, int rc) noexcept
{
	int err = errno_of_sqlite(f.conn.get(), rc);
	if (f.in_transaction && f.group_error == 0 && sqlite3_get_autocommit(f.conn.get())) {
		f.group_error = err;  // SQLite undid the group on this failure
		file_walk_forget_read_ahead(f);
	}
	return file_db_fail(f, err);
}

size_t file_db_append_column(std::string &bytes, sqlite3_stmt *stmt, int column)
{
	const void *value = sqlite3_column_blob(stmt, column);
	size_t size = static_cast<size_t>(sqlite3_column_bytes(stmt, column));
	if (value == nullptr && size != 0)
		throw std::bad_alloc();
	bytes.append(static_cast<const char *>(value), size);
	return size;
}

int file_db_exec(sqlite3 *conn, const char *sql) noexcept
{
	return sqlite3_exec(conn, sql, nullptr, nullptr, nullptr);
}

static int sync_file(sqlite3 *conn, int op) noexcept
{
	sqlite3_file *file = nullptr;
	if (sqlite3_file_control(conn, "main", op, &file) != SQLITE_OK || file == nullptr ||
	    file->pMethods == nullptr)
		return SQLITE_OK;
	return file->pMethods->xSync(file, SQLITE_SYNC_NORMAL);
}

int file_db_sync_files(sqlite3 *conn) noexcept
{
	int rc = sync_file(conn, SQLITE_FCNTL_JOURNAL_POINTER);
	return rc == SQLITE_OK ? sync_file(conn, SQLITE_FCNTL_FILE_POINTER) : rc;
}

FileDb *usable_file_db(DB *db) noexcept
{
	FileDb *f = &file_db(db);
	if (file_db_stale(*f)) {
		file_db_fail(*f, ESTALE);
		return nullptr;
	}
	return f;
}

FileDb *writer_outside_group(DB *db) noexcept
{
	FileDb *f = usable_file_db(db);
	if (f == nullptr)
		return nullptr;
	if (f->readonly || f->in_transaction) {
		file_db_fail(*f, f->readonly ? EPERM : EINVAL);
		return nullptr;
	}
	file_snapshot_end(*f);
	return f;
}

int file_begin(DB *db) noexcept
{
	FileDb *f = writer_outside_group(db);
	if (f == nullptr)
		return -1;
	int rc = file_db_exec(f->conn.get(), "BEGIN IMMEDIATE");
	if (rc != SQLITE_OK)
		return file_db_fail_sqlite(*f, rc);
	f->in_transaction = true;
	f->group_error = 0;
	return 0;
}

// Ends the group: committed whole, or, when a call of it failed or the
// commit fails, undone whole.
int file_commit(DB *db) noexcept
{
	FileDb *f = usable_file_db(db);
	if (f == nullptr)
		return -1;
	if (!f->in_transaction)
		return file_db_fail(*f, EINVAL);
	sqlite3 *conn = f->conn.get();
	int err = f->group_error;
	if (err == 0 && sqlite3_get_autocommit(conn))
		err = EIO;  // undone under the handle by a call that failed
	if (err == 0) {
		int rc = file_db_exec(conn, "COMMIT");
		if (rc != SQLITE_OK)
			err = errno_of_sqlite(conn, rc);
	}
	if (err != 0 && !sqlite3_get_autocommit(conn))
		file_db_exec(conn, "ROLLBACK");
	if (err != 0)
		file_walk_forget_read_ahead(*f);
	f->in_transaction = false;
	f->group_error = 0;
	if (err != 0)
		return file_db_fail(*f, err);
	// A group is durable when its commit returns, as a sync makes it.
	int rc = file_db_sync_files(conn);
	return rc == SQLITE_OK ? 0 : file_db_fail_sqlite(*f, rc);
}

int file_set_wait(DB *db, unsigned int milliseconds) noexcept
{
	FileDb *f = usable_file_db(db);
	if (f == nullptr)
		return -1;
	f->wait_ms = milliseconds;
	return 0;
}
