// SPDX-License-Identifier: MIT
// The calls that tend a file database as a whole rather than its
// records: the lock wait, undoing a transaction, compaction, the check
// and the figures of db_info.
#include "file_db.h"
#include "file_schema.h"

#include <cerrno>
#include <cstring>

namespace {

bool is_damage(int rc) noexcept
{
	return (rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB;
}

// A failure of db_check: damage is EIO whatever SQLite calls it.
int fail_check(FileDb &f, int rc) noexcept
{
	return is_damage(rc) ? file_db_fail(f, EIO) : file_db_fail_sqlite(f, rc);
}

int prepare(sqlite3 *conn, const char *sql, Statement &stmt) noexcept
{
	sqlite3_stmt *raw = nullptr;
	int rc = sqlite3_prepare_v2(conn, sql, -1, &raw, nullptr);
	stmt.reset(raw);
	return rc;
}

// Runs PRAGMA integrity_check; SQLITE_CORRUPT when it finds anything.
int check_structure(sqlite3 *conn) noexcept
{
	Statement stmt;
	int rc = prepare(conn, "PRAGMA integrity_check(1)", stmt);
	if (rc == SQLITE_OK)
		rc = sqlite3_step(stmt.get());
	if (rc != SQLITE_ROW)
		return rc;
	const unsigned char *verdict = sqlite3_column_text(stmt.get(), 0);
	if (verdict == nullptr)
		return SQLITE_NOMEM;
	return std::strcmp(reinterpret_cast<const char *>(verdict), "ok") == 0 ? SQLITE_OK
		: SQLITE_CORRUPT;
}

int query_int64(sqlite3 *conn, const char *sql, sqlite3_int64 &value) noexcept
{
	Statement stmt;
	int rc = prepare(conn, sql, stmt);
	if (rc == SQLITE_OK)
		rc = sqlite3_step(stmt.get());
	if (rc != SQLITE_ROW)
		return rc == SQLITE_DONE ? SQLITE_CORRUPT : rc;
	value = sqlite3_column_int64(stmt.get(), 0);
	return SQLITE_OK;
}

// The file still carries this library's mark.
int check_mark(sqlite3 *conn) noexcept
{
	sqlite3_int64 id = 0;
	int rc = query_int64(conn, "PRAGMA application_id", id);
	return rc == SQLITE_OK && id != application_id ? SQLITE_NOTADB : rc;
}

// Reads every value a query gives; one that is not a blob was not
// written by this library, and no lookup by its bytes could find it.
int check_blobs(sqlite3 *conn, const char *sql) noexcept
{
	Statement stmt;
	int rc = prepare(conn, sql, stmt);
	int columns = sqlite3_column_count(stmt.get());
	while (rc == SQLITE_OK && (rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
		rc = SQLITE_OK;
		for (int column = 0; column < columns && rc == SQLITE_OK; ++column) {
			if (sqlite3_column_type(stmt.get(), column) != SQLITE_BLOB)
				rc = SQLITE_CORRUPT;
			else if (sqlite3_column_blob(stmt.get(), column) == nullptr &&
				 sqlite3_column_bytes(stmt.get(), column) != 0)
				rc = SQLITE_NOMEM;
		}
	}
	return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Every record readable: its key and data blobs, or the data of a large
// record in the large_data row its records row names; and every
// large_data row named by one record, no more and no fewer.
int check_records(sqlite3 *conn) noexcept
{
	sqlite3_int64 large_tables = 0;
	int rc = query_int64(conn,
		"SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = 'large_data'", large_tables);
	if (rc != SQLITE_OK)
		return rc;
	if (large_tables == 0)
		return check_blobs(conn, "SELECT key, data FROM records");
	rc = check_blobs(conn,
		"SELECT r.key, CASE typeof(r.data) WHEN 'integer' THEN l.data ELSE r.data END "
		"FROM records r LEFT JOIN large_data l ON typeof(r.data) = 'integer' AND l.id = r.data");
	sqlite3_int64 unnamed = 0, shared = 0;
	if (rc == SQLITE_OK)
		rc = query_int64(conn,
			"SELECT count(*) FROM large_data l WHERE NOT EXISTS "
			"(SELECT 1 FROM records r WHERE typeof(r.data) = 'integer' AND r.data = l.id)", unnamed);
	if (rc == SQLITE_OK)
		rc = query_int64(conn,
			"SELECT count(*) - count(DISTINCT data) FROM records WHERE typeof(data) = 'integer'", shared);
	return rc == SQLITE_OK && (unnamed != 0 || shared != 0) ? SQLITE_CORRUPT : rc;
}

// SQLite's journal modes, as strings that outlive any handle.
const char *journal_mode_name(const unsigned char *mode) noexcept
{
	static const char *const names[] = {"delete", "truncate", "persist", "memory", "wal", "off"};
	for (const char *name : names)
		if (mode != nullptr && std::strcmp(name, reinterpret_cast<const char *>(mode)) == 0)
			return name;
	return "unknown";
}

}  // namespace

int file_rollback(DB *db) noexcept
{
	FileDb *f = usable_file_db(db);
	if (f == nullptr)
		return -1;
	if (!f->in_transaction)
		return file_db_fail(*f, EINVAL);
	f->in_transaction = false;
	f->group_error = 0;
	file_walk_forget_read_ahead(*f);
	sqlite3 *conn = f->conn.get();
	// A failed store or delete may already have rolled it back.
	if (sqlite3_get_autocommit(conn))
		return 0;
	int rc = file_db_exec(conn, "ROLLBACK");
	return rc == SQLITE_OK ? 0 : file_db_fail_sqlite(*f, rc);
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
	int rc = file_db_exec(conn, "VACUUM");
	if (rc != SQLITE_OK)
		return file_db_fail_sqlite(*f, rc);
	sqlite3_wal_checkpoint_v2(conn, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
	return 0;
}

int file_check(DB *db) noexcept
{
	FileDb *f = usable_file_db(db);
	if (f == nullptr)
		return -1;
	file_snapshot_end(*f);
	sqlite3 *conn = f->conn.get();
	int rc = check_mark(conn);
	if (rc == SQLITE_OK)
		rc = check_structure(conn);
	if (rc == SQLITE_OK)
		rc = check_records(conn);
	return rc == SQLITE_OK ? 0 : fail_check(*f, rc);
}

int file_info(DB *db, struct db_info *info) noexcept
{
	FileDb *f = usable_file_db(db);
	if (f == nullptr)
		return -1;
	if (info == nullptr)
		return file_db_fail(*f, EINVAL);
	file_snapshot_end(*f);
	// One statement reads every figure in one read transaction.
	Statement stmt;
	int rc = prepare(f->conn.get(),
		"SELECT (SELECT count(*) FROM records), page_size, page_count, freelist_count, "
		"user_version, journal_mode FROM pragma_page_size, pragma_page_count, "
		"pragma_freelist_count, pragma_user_version, pragma_journal_mode",
		stmt);
	if (rc == SQLITE_OK)
		rc = sqlite3_step(stmt.get());
	if (rc != SQLITE_ROW)
		return file_db_fail_sqlite(*f, rc == SQLITE_DONE ? SQLITE_CORRUPT : rc);
	sqlite3_stmt *row = stmt.get();
	auto figure = [row](int column) {
		sqlite3_int64 value = sqlite3_column_int64(row, column);
		return value > 0 ? static_cast<uint64_t>(value) : 0;
	};
	uint64_t page_size = figure(1);
	info->records = figure(0);
	info->page_size = static_cast<uint32_t>(page_size);
	info->file_bytes = figure(2) * page_size;
	info->free_bytes = figure(3) * page_size;
	info->format_version = static_cast<int>(figure(4));
	info->journal_mode = journal_mode_name(sqlite3_column_text(row, 5));
	return 0;
}
