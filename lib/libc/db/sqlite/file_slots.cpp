// SPDX-License-Identifier: MIT
// The calls of a file handle, of which the kit makes the slots and the
// engine's table entry (engine_slots.h): the record calls, the group
// calls, close, and the calls on the database as a whole (compaction,
// the check, db_info).  The kit has checked the handle and the arguments
// before a call here starts; each goes down the stages once: a fetch
// through the walk's read-ahead, a snapshot and the record layer; a
// store or delete through the end of any snapshot and the record layer.
// Every result pointer points into the handle's own buffers, which the
// next call on the handle may overwrite.
#include "file_alone.h"
#include "file_cache.h"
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

// A store or delete.  A handle whose file lost its name stores nothing:
// no open would find what it stored.
template <class Write>
Outcome write_record(FileDb &f, Write &&write) noexcept
{
	if (replaced(f))
		return Outcome::failed(ESTALE, "a write into a database replaced or removed since the open");
	end_snapshot(f);
	bool changed = false;
	int rc = write(&changed);
	if (rc != SQLITE_DONE)
		return Outcome::failed(errno_of_sqlite(f.conn.get(), rc));
	return Outcome::found(changed);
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

// A read group is a read transaction begun now: BEGIN alone would let
// SQLite take its snapshot at the first read, so a read of the file's
// header follows it.  Records read ahead before it are dropped, so that a
// walk goes on in the group's snapshot.
Outcome begin_read_group(FileDb &f) noexcept
{
	end_snapshot(f);
	f.drop_read_ahead();
	FileRead read(f);
	if (int err = read.err())
		return Outcome::failed(err);
	sqlite3 *conn = f.conn.get();
	int rc = exec(conn, "BEGIN; PRAGMA schema_version");
	if (rc == SQLITE_OK && sqlite3_txn_state(conn, "main") != SQLITE_TXN_READ)
		rc = SQLITE_INTERNAL;
	if (rc != SQLITE_OK) {
		int err = errno_of_sqlite(conn, rc);
		if (!sqlite3_get_autocommit(conn))
			exec(conn, "ROLLBACK");
		return Outcome::failed(err);
	}
	f.group.begin();
	return Outcome::done();
}

// A group on a handle that can write holds SQLite's write lock from now.
Outcome begin_write_group(FileDb &f) noexcept
{
	if (replaced(f))
		return Outcome::failed(ESTALE, "a group on a database replaced or removed since the open");
	end_snapshot(f);
	int rc = exec(f.conn.get(), "BEGIN IMMEDIATE");
	if (rc != SQLITE_OK)
		return sqlite_failure(f, rc);
	f.group.begin();
	return Outcome::done();
}

}  // namespace

const db_engine file_engine = EngineSlots<FileDb>::table();

Outcome FileDb::get(std::string_view key, DBT &data)
{
	if (walk_data_of(*this, key, &data))
		return Outcome::done();
	FileRead read(*this);
	if (int err = read.err())
		return Outcome::failed(err);
	int rc = read_in_snapshot(*this, [&] { return get_record(*this, key, data_out); });
	if (rc == SQLITE_DONE)
		return Outcome::none();
	if (rc != SQLITE_ROW)
		return sqlite_failure(*this, rc);
	data = DBT{data_out.data(), data_out.size()};
	return Outcome::done();
}

Outcome FileDb::put(std::string_view key, std::string_view data, bool insert_only) noexcept
{
	return write_record(*this, [&](bool *changed) { return put_record(*this, key, data, insert_only, changed); });
}

Outcome FileDb::del(std::string_view key) noexcept
{
	return write_record(*this, [&](bool *changed) { return delete_record(*this, key, changed); });
}

Outcome FileDb::sync() noexcept
{
	return outcome_of_sqlite(*this, sync_files(conn.get()));
}

Outcome FileDb::descriptor(int &out) noexcept
{
	if (fd < 0)
		return Outcome::failed(ENOTSUP, "a descriptor of a database SQLite holds none of");
	out = fd;
	return Outcome::done();
}

Outcome FileDb::begin() noexcept
{
	return readonly ? begin_read_group(*this) : begin_write_group(*this);
}

// Ends the group: committed whole, or, when a call of it failed or the
// commit fails, undone whole.  A group is durable when its commit
// returns, as a sync makes it.  A read group has nothing to make durable.
Outcome FileDb::commit() noexcept
{
	if (!readonly && replaced(*this))
		group.fail(ESTALE);
	int err = commit_group(*this);
	end_alone_group(*this);
	if (err != 0)
		return Outcome::failed(err);
	if (readonly)
		return Outcome::done();
	return outcome_of_sqlite(*this, sync_files(conn.get()));
}

Outcome FileDb::rollback() noexcept
{
	group.end();
	drop_read_ahead();
	// A failed store or delete may already have rolled it back.
	int rc = sqlite3_get_autocommit(conn.get()) ? SQLITE_OK : exec(conn.get(), "ROLLBACK");
	end_group_page_cache(*this);
	end_alone_group(*this);
	return outcome_of_sqlite(*this, rc);
}

// VACUUM writes the new pages through the write-ahead log as one
// transaction; the checkpoint after it moves them into the file, cuts
// the file to its new size and empties the log.  A checkpoint that
// readers hold back is left for a later one.
Outcome FileDb::compact() noexcept
{
	if (replaced(*this))
		return Outcome::failed(ESTALE, "a compaction of a database replaced or removed since the open");
	end_snapshot(*this);
	int rc = exec(conn.get(), "VACUUM");
	if (rc != SQLITE_OK)
		return sqlite_failure(*this, rc);
	sqlite3_wal_checkpoint_v2(conn.get(), "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
	return Outcome::done();
}

// Damage is EIO whatever SQLite calls it.
Outcome FileDb::check() noexcept
{
	end_snapshot(*this);
	FileRead read(*this);
	if (int err = read.err())
		return Outcome::failed(err);
	int rc = check_layout(conn.get());
	if (rc != SQLITE_OK && is_damage(rc))
		return Outcome::failed(EIO, "the check of the database's structure, which found damage");
	return outcome_of_sqlite(*this, rc);
}

Outcome FileDb::info(struct db_info &out) noexcept
{
	end_snapshot(*this);
	FileRead read(*this);
	if (int err = read.err())
		return Outcome::failed(err);
	return outcome_of_sqlite(*this, figures_of(conn.get(), out, data_out));
}

// Frees the handle.  A group still open is committed (a read group
// ended); a writer's commits are made durable; a staged database is
// discarded.
int FileDb::close(FileDb *f) noexcept
{
	forget_snapshot(*f);
	if (f->is_staged())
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
	return err;
}

// In a process the handle crossed fork() into, only this library's
// memory is freed: SQLite's connection there is the parent's, and
// closing it could act on the parent's files and locks.
void FileDb::abandon(FileDb *f) noexcept
{
	f->sql.forget();
	abandon_connection(f->conn.release());
	delete f;
}

int FileDb::salvage(
	const char *path, db_salvage_record_fn record, void *context, struct db_salvage_report *report) noexcept
{
	return file_salvage(path, record, context, report);
}
