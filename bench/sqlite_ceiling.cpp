#include "sqlite_ceiling.h"

#include <stdexcept>

namespace {

int bind(sqlite3_stmt *stmt, int index, const void *bytes, std::size_t size) noexcept
{
	return sqlite3_bind_blob64(stmt, index, bytes, size, SQLITE_STATIC);
}

int bind(sqlite3_stmt *stmt, int index, Key &key) noexcept
{
	return bind(stmt, index, key.bytes, key_size);
}

}  // namespace

SqliteCeiling::SqliteCeiling(const std::string &path)
{
	sqlite3 *raw = nullptr;
	int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
		nullptr);
	conn_.reset(raw);
	if (rc != SQLITE_OK)
		fail(rc);
	sqlite3_busy_timeout(raw, 5000);
	exec("PRAGMA journal_mode=WAL");
	exec("PRAGMA synchronous=NORMAL");
	get_.reset(prepare("SELECT data FROM records WHERE key = ?1"));
	insert_.reset(prepare("INSERT INTO records(key, data) VALUES(?1, ?2)"));
	update_.reset(prepare("UPDATE records SET data = ?2 WHERE key = ?1"));
	remove_.reset(prepare("DELETE FROM records WHERE key = ?1"));
	scan_.reset(prepare("SELECT key FROM records ORDER BY key"));
	first_.reset(prepare("SELECT key FROM records ORDER BY key LIMIT 1"));
	next_.reset(prepare("SELECT key FROM records WHERE key > ?1 ORDER BY key LIMIT 1"));
	first_with_data_.reset(prepare("SELECT key, data FROM records ORDER BY key LIMIT 1"));
	next_with_data_.reset(
		prepare("SELECT key, data FROM records WHERE key > ?1 ORDER BY key LIMIT 1"));
	first_batch_.reset(prepare("SELECT key, data FROM records ORDER BY key LIMIT ?1"));
	next_batch_.reset(
		prepare("SELECT key, data FROM records WHERE key > ?1 ORDER BY key LIMIT ?2"));
	begin_.reset(prepare("BEGIN IMMEDIATE"));
	commit_.reset(prepare("COMMIT"));
}

sqlite3_stmt *SqliteCeiling::prepare(const char *sql)
{
	sqlite3_stmt *stmt = nullptr;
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
	const char *message = conn_ ? sqlite3_errmsg(conn_.get()) : sqlite3_errstr(rc);
	throw std::runtime_error(std::string("sqlite: ") + message);
}

long SqliteCeiling::fetch(Key &key)
{
	sqlite3_stmt *stmt = get_.get();
	StepScope stepping(stmt);
	bind(stmt, 1, key);
	int rc = sqlite3_step(stmt);
	if (rc == SQLITE_DONE)
		return -1;
	if (rc != SQLITE_ROW)
		fail(rc);
	const void *bytes = sqlite3_column_blob(stmt, 0);
	long size = sqlite3_column_bytes(stmt, 0);
	if (bytes == nullptr && size != 0)
		fail(SQLITE_NOMEM);
	return size;
}

bool SqliteCeiling::insert(Key &key, datum data)
{
	sqlite3_stmt *stmt = insert_.get();
	StepScope stepping(stmt);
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
		StepScope stepping(stmt);
		bind(stmt, 1, key);
		bind(stmt, 2, data.dptr, data.dsize);
		int rc = sqlite3_step(stmt);
		if (rc != SQLITE_DONE)
			fail(rc);
		if (sqlite3_changes(conn_.get()) != 0)
			return;
	}
	insert(key, data);
}

bool SqliteCeiling::remove(Key &key)
{
	sqlite3_stmt *stmt = remove_.get();
	StepScope stepping(stmt);
	bind(stmt, 1, key);
	int rc = sqlite3_step(stmt);
	if (rc != SQLITE_DONE)
		fail(rc);
	return sqlite3_changes(conn_.get()) != 0;
}

std::size_t SqliteCeiling::walk_stepping()
{
	sqlite3_stmt *stmt = scan_.get();
	StepScope stepping(stmt);
	std::size_t keys = 0;
	int rc;
	while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
		if (sqlite3_column_blob(stmt, 0) == nullptr)
			fail(SQLITE_NOMEM);
		++keys;
	}
	if (rc != SQLITE_DONE)
		fail(rc);
	return keys;
}

std::size_t SqliteCeiling::walk_seeking(sqlite3_stmt *first, sqlite3_stmt *next)
{
	std::size_t keys = 0;
	for (sqlite3_stmt *stmt = first;; stmt = next) {
		StepScope stepping(stmt);
		if (stmt == next)
			bind(stmt, 1, cursor_.data(), cursor_.size());
		int rc = sqlite3_step(stmt);
		if (rc == SQLITE_DONE)
			return keys;
		if (rc != SQLITE_ROW)
			fail(rc);
		const void *bytes = sqlite3_column_blob(stmt, 0);
		int size = sqlite3_column_bytes(stmt, 0);
		bool data_missing = sqlite3_column_count(stmt) > 1 &&
				    sqlite3_column_blob(stmt, 1) == nullptr;
		if (bytes == nullptr || data_missing)
			fail(SQLITE_NOMEM);
		cursor_.assign(static_cast<const char *>(bytes), static_cast<std::size_t>(size));
		++keys;
	}
}

std::size_t SqliteCeiling::walk_seeking()
{
	return walk_seeking(first_.get(), next_.get());
}

std::size_t SqliteCeiling::walk_seeking_with_data()
{
	return walk_seeking(first_with_data_.get(), next_with_data_.get());
}

std::size_t SqliteCeiling::walk_batched()
{
	std::size_t keys = 0;
	for (bool from_start = true;; from_start = false) {
		sqlite3_stmt *stmt = from_start ? first_batch_.get() : next_batch_.get();
		StepScope stepping(stmt);
		if (!from_start)
			bind(stmt, 1, cursor_.data(), cursor_.size());
		sqlite3_bind_int(stmt, from_start ? 1 : 2, batch_records);
		int rows = 0;
		int rc;
		while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
			const void *key = sqlite3_column_blob(stmt, 0);
			if (key == nullptr || sqlite3_column_blob(stmt, 1) == nullptr)
				fail(SQLITE_NOMEM);
			if (++rows == batch_records)
				cursor_.assign(static_cast<const char *>(key),
					static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
		}
		if (rc != SQLITE_DONE)
			fail(rc);
		keys += static_cast<std::size_t>(rows);
		if (rows < batch_records)
			return keys;
	}
}

void SqliteCeiling::begin()
{
	StepScope stepping(begin_.get());
	int rc = sqlite3_step(begin_.get());
	if (rc != SQLITE_DONE)
		fail(rc);
}

void SqliteCeiling::commit()
{
	StepScope stepping(commit_.get());
	int rc = sqlite3_step(commit_.get());
	if (rc != SQLITE_DONE)
		fail(rc);
}
