// SPDX-License-Identifier: MIT
#include "sqlite_ceiling.h"

#include <stdexcept>

namespace {

// Runs each job of the store on one SQLite connection, with statements that the constructor
// prepares once and the calls reuse. A call guards its statement with SqliteReset, binds the key
// as ?1 and any data as ?2, steps it, and turns the result code into an answer or, through fail,
// an exception. The bytes are bound with SQLITE_STATIC, so SQLite reads the caller's memory, which
// must stay unchanged while the statement runs. Outside begin and commit each write is a
// transaction of its own.
int bind(sqlite3_stmt *stmt, int index, const void *bytes, std::size_t size) noexcept
{
	return sqlite3_bind_blob64(stmt, index, bytes, size, SQLITE_STATIC);
}

int bind(sqlite3_stmt *stmt, int index, Key &key) noexcept
{
	return bind(stmt, index, key.bytes, key_size);
}

}  // namespace

SqliteCeiling::SqliteCeiling(const std::string &path, SqliteSync sync)
{
	sqlite3 *raw = nullptr;
	// Without SQLITE_OPEN_CREATE a missing file is an error. NOMUTEX leaves it to the caller to
	// use the connection from one thread at a time.
	int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
	// Owned before rc is looked at, because a failed open usually still yields a handle that has
	// to be closed, and fail takes its message from it.
	conn_.reset(raw);
	if (rc != SQLITE_OK)
		fail(rc);
	sqlite3_busy_timeout(raw, 5000);
	if (sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) != SQLITE_OK)
		fail(SQLITE_ERROR);
	exec("PRAGMA journal_mode=WAL");
	exec(sync == SqliteSync::full ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
	exec("PRAGMA wal_autocheckpoint=10000");
	exec("PRAGMA journal_size_limit=67108864");
	// A negative cache_size counts KiB instead of pages, so this is 16 MiB whatever the page size.
	exec("PRAGMA cache_size=-16384");
	// The library's layout keeps data that would overflow its row in
	// large_data, under the id its records row holds.
	get_.reset(prepare("SELECT CASE typeof(data) WHEN 'integer' THEN "
			   "(SELECT l.data FROM large_data l WHERE l.id = r.data) ELSE data END "
			   "FROM records r WHERE key = ?1"));
	insert_.reset(prepare("INSERT INTO records(key, data) VALUES(?1, ?2)"));
	update_.reset(prepare("UPDATE records SET data = ?2 WHERE key = ?1"));
	remove_.reset(prepare("DELETE FROM records WHERE key = ?1"));
	scan_keys_.reset(prepare("SELECT key FROM records ORDER BY key"));
	scan_records_.reset(prepare("SELECT key, CASE typeof(data) WHEN 'integer' THEN "
				    "(SELECT l.data FROM large_data l WHERE l.id = r.data) ELSE data END "
				    "FROM records r ORDER BY key"));
	begin_.reset(prepare("BEGIN IMMEDIATE"));
	commit_.reset(prepare("COMMIT"));
}

sqlite3_stmt *SqliteCeiling::prepare(const char *sql)
{
	sqlite3_stmt *stmt = nullptr;
	// PERSISTENT tells SQLite that the statement will be kept and reused, so that it spares its
	// small lookaside memory.
	int rc = sqlite3_prepare_v3(conn_.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
	if (rc != SQLITE_OK)
		fail(rc);
	return stmt;
}

void SqliteCeiling::exec(const char *sql)
{
	int rc = sqlite3_exec(conn_.get(), sql, nullptr, nullptr, nullptr);
	if (rc != SQLITE_OK)
		fail(rc);
}

void SqliteCeiling::fail(int rc)
{
	// conn_ is null only if the open could not even allocate a handle; then the text comes from
	// the code alone.
	const char *message = conn_ ? sqlite3_errmsg(conn_.get()) : sqlite3_errstr(rc);
	throw std::runtime_error(std::string("sqlite: ") + message);
}

long SqliteCeiling::fetch(Key &key)
{
	sqlite3_stmt *stmt = get_.get();
	SqliteReset stepping(stmt);
	bind(stmt, 1, key);
	int rc = sqlite3_step(stmt);
	if (rc == SQLITE_DONE)
		return -1;
	if (rc != SQLITE_ROW)
		fail(rc);
	const void *bytes = sqlite3_column_blob(stmt, 0);
	long size = sqlite3_column_bytes(stmt, 0);
	// A blob of no bytes also comes back as a null pointer, so null means a failure only when the
	// size is not zero. An empty record thus returns 0, and a missing key -1.
	if (bytes == nullptr && size != 0)
		fail(SQLITE_NOMEM);
	read_bytes(bytes, static_cast<std::size_t>(size));
	return size;
}

bool SqliteCeiling::insert(Key &key, datum data)
{
	sqlite3_stmt *stmt = insert_.get();
	SqliteReset stepping(stmt);
	bind(stmt, 1, key);
	bind(stmt, 2, data.dptr, data.dsize);
	int rc = sqlite3_step(stmt);
	if (rc == SQLITE_CONSTRAINT_PRIMARYKEY)
		return false;
	if (rc != SQLITE_DONE)
		fail(rc);
	return true;
}

// An update of the record in place; a key not there yet is inserted.
void SqliteCeiling::replace(Key &key, datum data)
{
	{
		sqlite3_stmt *stmt = update_.get();
		SqliteReset stepping(stmt);
		bind(stmt, 1, key);
		bind(stmt, 2, data.dptr, data.dsize);
		int rc = sqlite3_step(stmt);
		if (rc != SQLITE_DONE)
			fail(rc);
		// A matched row counts as changed even if its bytes stay the same, so zero means that the
		// key is absent. Leaving this block resets the update before insert steps its own
		// statement.
		if (sqlite3_changes(conn_.get()) != 0)
			return;
	}
	insert(key, data);
}

bool SqliteCeiling::remove(Key &key)
{
	sqlite3_stmt *stmt = remove_.get();
	SqliteReset stepping(stmt);
	bind(stmt, 1, key);
	int rc = sqlite3_step(stmt);
	if (rc != SQLITE_DONE)
		fail(rc);
	return sqlite3_changes(conn_.get()) != 0;
}

std::size_t SqliteCeiling::walk(sqlite3_stmt *scan)
{
	SqliteReset stepping(scan);
	// The statement tells which walk this is: scan_keys_ yields one column, scan_records_ two.
	bool with_data = sqlite3_column_count(scan) > 1;
	std::size_t keys = 0;
	int rc;
	while ((rc = sqlite3_step(scan)) == SQLITE_ROW) {
		if (sqlite3_column_blob(scan, 0) == nullptr || (with_data && sqlite3_column_blob(scan, 1) == nullptr))
			fail(SQLITE_NOMEM);
		++keys;
	}
	if (rc != SQLITE_DONE)
		fail(rc);
	return keys;
}

std::size_t SqliteCeiling::walk_keys()
{
	return walk(scan_keys_.get());
}

std::size_t SqliteCeiling::walk_with_data()
{
	return walk(scan_records_.get());
}

void SqliteCeiling::begin()
{
	// BEGIN IMMEDIATE takes the write lock here, so a wait for another writer falls on this call
	// and not on the first write after it.
	SqliteReset stepping(begin_.get());
	int rc = sqlite3_step(begin_.get());
	if (rc != SQLITE_DONE)
		fail(rc);
}

void SqliteCeiling::commit()
{
	SqliteReset stepping(commit_.get());
	int rc = sqlite3_step(commit_.get());
	if (rc != SQLITE_DONE)
		fail(rc);
}

void SqliteCeiling::sync()
{
	// Call this outside begin and commit: with a write transaction open on this connection the
	// checkpoint returns SQLITE_LOCKED, and fail throws.
	int rc = sqlite3_wal_checkpoint_v2(conn_.get(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
	if (rc != SQLITE_OK)
		fail(rc);
}
