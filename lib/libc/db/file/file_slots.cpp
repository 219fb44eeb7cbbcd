// The slots of a file handle.  Every result pointer points into the
// handle's own buffers, which the next call on the handle may overwrite.
#include "file_db.h"

#include <cerrno>
#include <new>

namespace {

// Each lookup, store and delete binds the caller's bytes to a prepared SQLite statement of the
// FileDb and steps it once. They answer 0, or 1 for a key that is absent or already there, or -1
// through file_db_fail, whose flag stays up until db_file_clear_failure. A group runs from
// db_file_begin to db_file_commit, with in_transaction tracking it, and closing the handle commits
// a group still open.
FileDb &self(const DB *db) noexcept
{
	return *static_cast<FileDb *>(db->internal);
}

// SQLITE_STATIC makes SQLite keep the caller's pointer without copying, so the bytes must stay
// unchanged until the statement has been stepped.
int bind(sqlite3_stmt *stmt, int index, const DBT &dbt) noexcept
{
	if (dbt.data == nullptr && dbt.size != 0)
		return SQLITE_MISUSE;
	// A null pointer would bind SQL NULL; an empty record is an empty blob.
	const void *bytes = dbt.size != 0 ? dbt.data : "";
	return sqlite3_bind_blob64(stmt, index, bytes, dbt.size, SQLITE_STATIC);
}

DBT dbt_of(std::string &bytes) noexcept
{
	return DBT{bytes.data(), bytes.size()};
}

int file_get(const DB *db, const DBT *key, DBT *data, unsigned int flags) noexcept
{
	FileDb &f = self(db);
	if (flags != 0)
		return file_db_fail(f, EINVAL);
	// Copying the column can throw, and an exception leaving a noexcept function ends the process,
	// so the work runs under the guard.
	return file_db_guarded(f, [&] {
		sqlite3_stmt *stmt = f.get.get();
		StepScope scope(stmt);
		int rc = bind(stmt, 1, *key);
		if (rc == SQLITE_OK)
			rc = sqlite3_step(stmt);
		// No row means no such key; that is an answer, not a failure, so the failure flag stays as
		// it was.
		if (rc == SQLITE_DONE)
			return 1;
		if (rc != SQLITE_ROW)
			return file_db_fail_sqlite(f, rc);
		// The value is copied because SQLite's column pointer dies once the statement is stepped
		// again or reset.
		f.data_out.clear();
		file_db_append_column(f.data_out, stmt, 0);
		*data = dbt_of(f.data_out);
		return 0;
	});
}

int file_put(const DB *db, DBT *key, const DBT *data, unsigned int flags) noexcept
{
	FileDb &f = self(db);
	if (f.readonly)
		return file_db_fail(f, EPERM);
	if (flags != 0 && flags != DB_PUT_NOOVERWRITE)
		return file_db_fail(f, EINVAL);
	sqlite3_stmt *stmt = flags == DB_PUT_NOOVERWRITE ? f.insert.get() : f.replace.get();
	StepScope scope(stmt);
	int rc = bind(stmt, 1, *key);
	if (rc == SQLITE_OK)
		rc = bind(stmt, 2, *data);
	if (rc == SQLITE_OK)
		rc = sqlite3_step(stmt);
	if (rc != SQLITE_DONE)
		return file_db_fail_sqlite(f, rc);
	// An insert that adds no row still ends in SQLITE_DONE, so only the change count shows that
	// the key was there. Read it before another statement changes the count.
	if (flags == DB_PUT_NOOVERWRITE && sqlite3_changes(f.conn.get()) == 0)
		return 1;
	// Records read ahead by a walk may predate this store. The return of 1 above skips this, as
	// nothing changed.
	file_walk_forget_read_ahead(f);
	return 0;
}

int file_del(const DB *db, const DBT *key, unsigned int flags) noexcept
{
	FileDb &f = self(db);
	if (f.readonly)
		return file_db_fail(f, EPERM);
	if (flags != 0)
		return file_db_fail(f, EINVAL);
	sqlite3_stmt *stmt = f.remove.get();
	StepScope scope(stmt);
	int rc = bind(stmt, 1, *key);
	if (rc == SQLITE_OK)
		rc = sqlite3_step(stmt);
	if (rc != SQLITE_DONE)
		return file_db_fail_sqlite(f, rc);
	if (sqlite3_changes(f.conn.get()) == 0)
		return 1;
	file_walk_forget_read_ahead(f);
	return 0;
}

int file_sync(const DB *db, unsigned int flags) noexcept
{
	FileDb &f = self(db);
	if (flags != 0)
		return file_db_fail(f, EINVAL);
	// A read-only handle has written nothing, so there is nothing to sync.
	if (f.readonly)
		return 0;
	int rc = file_db_sync_files(f.conn.get());
	return rc == SQLITE_OK ? 0 : file_db_fail_sqlite(f, rc);
}

int file_fd(const DB *db) noexcept
{
	FileDb &f = self(db);
	return f.fd >= 0 ? f.fd : file_db_fail(f, ENOTSUP);
}

// Frees the handle.  A writer that is the database's last user returns
// it to rollback-journal mode, which checkpoints and syncs it, so that a
// read-only reader needs no file beside it.
int file_close(DB *db) noexcept
{
	FileDb *f = static_cast<FileDb *>(db->internal);
	sqlite3 *conn = f->conn.get();
	int status = 0;
	int err = 0;
	// If SQLite has already rolled the group back, this COMMIT fails and the close reports -1.
	if (f->in_transaction) {
		int rc = file_db_exec(conn, "COMMIT");
		if (rc != SQLITE_OK) {
			status = -1;
			err = errno_of_sqlite(conn, rc);
		}
	}
	if (!f->readonly) {
		// Leaving write-ahead mode needs the database to itself. With no timeout the switch gives
		// up at once when others use it, and its result is ignored because the mode may stay.
		sqlite3_busy_timeout(conn, 0);
		// EXTRA syncs the directory once the journal of the switch is
		// gone, so that a cut after the close leaves no journal to replay.
		file_db_exec(conn, "PRAGMA synchronous=EXTRA");
		file_db_exec(conn, "PRAGMA journal_mode=DELETE");
		int rc = file_db_sync_files(conn);
		if (rc != SQLITE_OK && status == 0) {
			status = -1;
			err = errno_of_sqlite(conn, rc);
		}
	}
	// Closing the connection can change errno, so the saved error is set only after this.
	delete f;
	if (status != 0)
		errno = err;
	return status;
}

}  // namespace

// The close slot serves as the type tag: a handle with another close function, or a null one,
// gives null.
FileDb *file_db(const DB *db) noexcept
{
	return db != nullptr && db->close == file_close ? static_cast<FileDb *>(db->internal) : nullptr;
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
	// This points back at the object that holds the slots, so a FileDb must stay at its address
	// once filled.
	f.db.internal = &f;
	f.db.fd = file_fd;
}

int file_db_fail(FileDb &f, int err) noexcept
{
	f.failed = true;
	errno = err;
	return -1;
}

int file_db_fail_sqlite(FileDb &f, int rc) noexcept
{
	return file_db_fail(f, errno_of_sqlite(f.conn.get(), rc));
}

size_t file_db_append_column(std::string &bytes, sqlite3_stmt *stmt, int column)
{
	const void *value = sqlite3_column_blob(stmt, column);
	size_t size = static_cast<size_t>(sqlite3_column_bytes(stmt, column));
	// SQLite gives a null pointer for an empty blob too; only null with a nonzero size means that
	// memory ran out.
	if (value == nullptr && size != 0)
		throw std::bad_alloc();
	bytes.append(static_cast<const char *>(value), size);
	return size;
}

int file_db_exec(sqlite3 *conn, const char *sql) noexcept
{
	return sqlite3_exec(conn, sql, nullptr, nullptr, nullptr);
}

// A file that is absent or not open has nothing to sync and counts as success.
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
	// The journal pointer covers the write-ahead log, where recent commits may still live. An
	// error here skips the main file.
	int rc = sync_file(conn, SQLITE_FCNTL_JOURNAL_POINTER);
	return rc == SQLITE_OK ? sync_file(conn, SQLITE_FCNTL_FILE_POINTER) : rc;
}

bool db_file_failed(const DB *db) noexcept
{
	FileDb *f = file_db(db);
	return f != nullptr && f->failed;
}

void db_file_clear_failure(DB *db) noexcept
{
	if (FileDb *f = file_db(db))
		f->failed = false;
}

int db_file_begin(DB *db) noexcept
{
	FileDb *f = file_db(db);
	// Without a file handle there is no flag to raise, so only errno is set.
	if (f == nullptr) {
		errno = EINVAL;
		return -1;
	}
	if (f->readonly)
		return file_db_fail(*f, EPERM);
	if (f->in_transaction)
		return file_db_fail(*f, EINVAL);
	// IMMEDIATE takes the write lock now, so a competing writer shows up here and not at the first
	// store.
	int rc = file_db_exec(f->conn.get(), "BEGIN IMMEDIATE");
	if (rc != SQLITE_OK)
		return file_db_fail_sqlite(*f, rc);
	f->in_transaction = true;
	return 0;
}

int db_file_commit(DB *db) noexcept
{
	FileDb *f = file_db(db);
	if (f == nullptr) {
		errno = EINVAL;
		return -1;
	}
	if (!f->in_transaction)
		return file_db_fail(*f, EINVAL);
	sqlite3 *conn = f->conn.get();
	if (sqlite3_get_autocommit(conn)) {
		// A failed store or delete already rolled the transaction back.
		f->in_transaction = false;
		return file_db_fail(*f, EIO);
	}
	int rc = file_db_exec(conn, "COMMIT");
	if (rc != SQLITE_OK) {
		// A busy COMMIT can leave the transaction open, and then the caller may commit again.
		f->in_transaction = !sqlite3_get_autocommit(conn);
		return file_db_fail_sqlite(*f, rc);
	}
	// Cleared before the sync: if that fails, the group is committed all the same and a second
	// commit gets EINVAL.
	f->in_transaction = false;
	// A group is durable when its commit returns, as a sync makes it.
	rc = file_db_sync_files(conn);
	return rc == SQLITE_OK ? 0 : file_db_fail_sqlite(*f, rc);
}
