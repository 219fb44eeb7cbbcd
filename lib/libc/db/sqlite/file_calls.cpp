// SPDX-License-Identifier: MIT
// The calls of a file handle: the slots, the group calls, close, and the
// calls on the database as a whole (compaction, the check, db_info).
// Each call checks what it is given by the engine kit's rules before it
// touches the connection, then goes down the stages once: a fetch
// through the walk's read-ahead, a snapshot and the record layer; a
// store or delete through the end of any snapshot and the record layer.
// Every result pointer points into the handle's own buffers, which the
// next call on the handle may overwrite.
#include "file_calls.h"

#include "file_alone.h"
#include "file_engine.h"
#include "file_handle.h"
#include "file_layout.h"
#include "file_records.h"
#include "file_salvage.h"
#include "file_snapshot.h"
#include "file_staged.h"
#include "file_walk.h"

#include <cerrno>
#include <string_view>

namespace {

// What keeps a fetch or delete of key from starting, or 0 with the
// key's bytes in key_bytes.
int check_keyed_call(const FileDb &f, unsigned int flags, const DBT &key, std::string_view &key_bytes) noexcept
{
	int err = unusable(f);
	if (err == 0)
		err = check_get_flags(flags);
	return err != 0 ? err : bytes_of(key, f.record_limit, key_bytes);
}

int file_get(const DB *db, const DBT *key, DBT *data, unsigned int flags) noexcept
{
	FileDb &f = file_db(db);
	std::string_view key_bytes;
	if (int err = check_keyed_call(f, flags, *key, key_bytes))
		return fail_call(f, err);
	if (walk_data_of(f, key_bytes, data))
		return 0;
	return guarded_call(f, [&] {
		FileRead read(f);
		if (int err = read.err())
			return fail_call(f, err);
		int rc = read_in_snapshot(f, [&] { return get_record(f, key_bytes, f.data_out); });
		if (rc == SQLITE_DONE)
			return 1;
		if (rc != SQLITE_ROW)
			return fail_sqlite(f, rc);
		*data = DBT{f.data_out.data(), f.data_out.size()};
		return 0;
	});
}

// A store or delete, once its arguments are checked (err): any failure
// inside a group fails the group, but that of a call the group or a
// fork already stopped.
template <class Write>
int write_call(FileDb &f, int err, Write &&write) noexcept
{
	// A read-only handle's read group holds no writes for one to fail.
	if (err == 0 && f.readonly)
		err = EPERM;
	if (err == 0 && replaced(f))
		err = ESTALE;
	if (err == ECANCELED || err == ESTALE || err == EPERM)
		return fail_call(f, err);
	if (err != 0)
		return fail_write(f, err);
	end_snapshot(f);
	bool changed = false;
	int rc = write(&changed);
	if (rc != SQLITE_DONE)
		return fail_write(f, errno_of_sqlite(f.conn.get(), rc));
	if (!changed)
		return 1;
	forget_read_ahead(f);
	return 0;
}

int file_put(const DB *db, DBT *key, const DBT *data, unsigned int flags) noexcept
{
	FileDb &f = file_db(db);
	std::string_view key_bytes, data_bytes;
	int err = unusable(f);
	if (err == 0)
		err = check_put_flags(flags);
	if (err == 0)
		err = bytes_of(*key, f.record_limit, key_bytes);
	if (err == 0)
		err = bytes_of(*data, f.record_limit - key_bytes.size(), data_bytes);
	return write_call(f, err, [&](bool *changed) {
		return put_record(f, key_bytes, data_bytes, flags == DB_PUT_NOOVERWRITE, changed);
	});
}

int file_del(const DB *db, const DBT *key, unsigned int flags) noexcept
{
	FileDb &f = file_db(db);
	std::string_view key_bytes;
	int err = check_keyed_call(f, flags, *key, key_bytes);
	return write_call(f, err, [&](bool *changed) { return delete_record(f, key_bytes, changed); });
}

int file_sync(const DB *db, unsigned int flags) noexcept
{
	FileDb &f = file_db(db);
	int err = is_stale(f) ? ESTALE : check_get_flags(flags);
	if (err != 0)
		return fail_call(f, err);
	if (f.readonly)
		return 0;
	int rc = sync_files(f.conn.get());
	return rc == SQLITE_OK ? 0 : fail_sqlite(f, rc);
}

int file_fd(const DB *db) noexcept
{
	FileDb &f = file_db(db);
	if (is_stale(f))
		return fail_call(f, ESTALE);
	return f.fd >= 0 ? f.fd : fail_call(f, ENOTSUP);
}

// The handle behind db for a call that writes outside a group, with its
// snapshot ended; or null with errno EPERM on a read-only handle, EINVAL
// inside a group.
FileDb *writer_outside_group(DB *db) noexcept
{
	FileDb *f = usable_file_db(db);
	if (f == nullptr)
		return nullptr;
	if (f->readonly || f->group.open() || replaced(*f)) {
		fail_call(*f, f->readonly ? EPERM : f->group.open() ? EINVAL : ESTALE);
		return nullptr;
	}
	end_snapshot(*f);
	return f;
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

// Frees the handle.  A group still open is committed (a read group
// ended); a writer's commits are made durable; a staged database is
// discarded.  In a process the handle crossed fork() into, only
// this library's memory is freed: SQLite's connection there is the
// parent's, and closing it could act on the parent's files and locks.
int file_close(DB *db) noexcept
{
	FileDb *f = &file_db(db);
	if (is_stale(*f)) {
		f->sql.forget();
		abandon_connection(f->conn.release());
		delete f;
		return 0;
	}
	forget_snapshot(*f);
	if (!f->staging.name.empty())
		return discard_staged(f);
	sqlite3 *conn = f->conn.get();
	int err = f->group.open() ? commit_group(*f) : 0;
	if (f->readonly)
		err = 0;  // a read group lost nothing of the caller's
	if (!f->readonly && checkpoint_without_waiting(*f) != SQLITE_OK) {
		int rc = sync_files(conn);
		if (rc != SQLITE_OK && err == 0)
			err = errno_of_sqlite(conn, rc);
	}
	delete f;
	if (err == 0)
		return 0;
	errno = err;
	return -1;
}

// A read group is a read transaction begun now: BEGIN alone would let
// SQLite take its snapshot at the first read, so a read of the file's
// header follows it.  Records read ahead before it are dropped, so that a
// walk goes on in the group's snapshot.
int begin_read_group(FileDb &f) noexcept
{
	end_snapshot(f);
	forget_read_ahead(f);
	FileRead read(f);
	if (int err = read.err())
		return fail_call(f, err);
	sqlite3 *conn = f.conn.get();
	int rc = exec(conn, "BEGIN; PRAGMA schema_version");
	if (rc == SQLITE_OK && sqlite3_txn_state(conn, "main") != SQLITE_TXN_READ)
		rc = SQLITE_INTERNAL;
	if (rc != SQLITE_OK) {
		int err = errno_of_sqlite(conn, rc);
		if (!sqlite3_get_autocommit(conn))
			exec(conn, "ROLLBACK");
		return fail_call(f, err);
	}
	f.group.begin();
	return 0;
}

// A group on a handle that can write holds SQLite's write lock from now.
int begin_write_group(FileDb &f) noexcept
{
	if (replaced(f))
		return fail_call(f, ESTALE);
	end_snapshot(f);
	int rc = exec(f.conn.get(), "BEGIN IMMEDIATE");
	if (rc != SQLITE_OK)
		return fail_sqlite(f, rc);
	f.group.begin();
	return 0;
}

int file_begin(DB *db) noexcept
{
	FileDb *f = usable_file_db(db);
	if (f == nullptr)
		return -1;
	if (f->group.open())
		return fail_call(*f, EINVAL);
	return f->readonly ? begin_read_group(*f) : begin_write_group(*f);
}

// Ends the group: committed whole, or, when a call of it failed or the
// commit fails, undone whole.  A group is durable when its commit
// returns, as a sync makes it.  A read group has nothing to make durable.
int file_commit(DB *db) noexcept
{
	FileDb *f = usable_file_db(db);
	if (f == nullptr)
		return -1;
	if (!f->group.open())
		return fail_call(*f, EINVAL);
	if (!f->readonly && replaced(*f))
		f->group.fail(ESTALE);
	int err = commit_group(*f);
	end_alone_group(*f);
	if (err != 0)
		return fail_call(*f, err);
	if (f->readonly)
		return 0;
	int rc = sync_files(f->conn.get());
	return rc == SQLITE_OK ? 0 : fail_sqlite(*f, rc);
}

int file_rollback(DB *db) noexcept
{
	FileDb *f = usable_file_db(db);
	if (f == nullptr)
		return -1;
	if (!f->group.open())
		return fail_call(*f, EINVAL);
	f->group.end();
	forget_read_ahead(*f);
	sqlite3 *conn = f->conn.get();
	// A failed store or delete may already have rolled it back.
	int rc = sqlite3_get_autocommit(conn) ? SQLITE_OK : exec(conn, "ROLLBACK");
	end_alone_group(*f);
	return rc == SQLITE_OK ? 0 : fail_sqlite(*f, rc);
}

int file_set_wait(DB *db, unsigned int milliseconds) noexcept
{
	FileDb *f = usable_file_db(db);
	if (f == nullptr)
		return -1;
	f->wait_ms = milliseconds;
	return 0;
}

// VACUUM writes the new pages through the write-ahead log as one
// transaction; the checkpoint after it moves them into the file, cuts
// the file to its new size and empties the log.  A checkpoint that
// readers hold back is left for a later one.
int file_compact(DB *db) noexcept
{
	FileDb *f = writer_outside_group(db);
	if (f == nullptr)
		return -1;
	sqlite3 *conn = f->conn.get();
	int rc = exec(conn, "VACUUM");
	if (rc != SQLITE_OK)
		return fail_sqlite(*f, rc);
	sqlite3_wal_checkpoint_v2(conn, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
	return 0;
}

// Damage is EIO whatever SQLite calls it.
int file_check(DB *db) noexcept
{
	FileDb *f = usable_file_db(db);
	if (f == nullptr)
		return -1;
	end_snapshot(*f);
	FileRead read(*f);
	if (int err = read.err())
		return fail_call(*f, err);
	int rc = check_layout(f->conn.get());
	if (rc == SQLITE_OK)
		return 0;
	return is_damage(rc) ? fail_call(*f, EIO) : fail_sqlite(*f, rc);
}

int file_info(DB *db, struct db_info *info) noexcept
{
	FileDb *f = usable_file_db(db);
	if (f == nullptr)
		return -1;
	if (info == nullptr)
		return fail_call(*f, EINVAL);
	end_snapshot(*f);
	FileRead read(*f);
	if (int err = read.err())
		return fail_call(*f, err);
	int rc = figures_of(f->conn.get(), *info);
	return rc == SQLITE_OK ? 0 : fail_sqlite(*f, rc);
}

DB *open_path(const char *path, int open_flags, mode_t file_mode) noexcept
{
	return db_file_open(path, open_flags, file_mode, DB_BTREE);
}

}  // namespace

const DB file_slots = {DB_BTREE, file_close, file_del, file_get, file_put, file_seq, file_sync, nullptr, file_fd};

// The engine for plain paths: it has no scheme.
const db_engine file_engine = {
	.size = sizeof(db_engine),
	.scheme = nullptr,
	.open = open_path,
	.close = file_close,
	.begin = file_begin,
	.commit = file_commit,
	.rollback = file_rollback,
	.set_wait = file_set_wait,
	.compact = file_compact,
	.check = file_check,
	.info = file_info,
	.seek = file_seek,
	.open_staged = file_open_staged,
	.publish = file_publish,
	.salvage = file_salvage,
};
