// SPDX-License-Identifier: MIT
// Records in the tables of file_layout.h, each statement's SQL beside the
// code that binds it.  A fetch or walk of a record whose data is in
// records.data reads one row; one whose data is in large_data reads its
// row too, in the same snapshot; a value of a kind no writer of this
// library makes is damage.  A store or delete that touches only
// records.data is one statement; one that touches large_data runs in a
// transaction of its own, or in the handle's group, and never frees a
// large_data row that another record names as well.
//
// A store looks its key up before it commits, in its own transaction or
// in the group: a records b-tree out of order (a damaged or crafted file)
// can take an insert where no search reaches, and the store then fails
// with EIO and is undone, rather than report a record that no fetch
// finds.  A file the handle made itself needs no such check
// (FileDb::made_here).
#include "file_records.h"

#include "file_cache.h"

namespace {

const char *const sql_get = "SELECT data FROM records WHERE key = ?1";
const char *const sql_found = "SELECT 1 FROM records WHERE key = ?1";
const char *const sql_first = "SELECT key, data FROM records ORDER BY key LIMIT ?1";
const char *const sql_next = "SELECT key, data FROM records WHERE key > ?1 ORDER BY key LIMIT ?2";
const char *const sql_from = "SELECT key, data FROM records WHERE key >= ?1 ORDER BY key LIMIT ?2";
const char *const sql_large_get = "SELECT data FROM large_data WHERE id = ?1";
const char *const sql_insert = "INSERT INTO records(key, data) VALUES(?1, ?2) ON CONFLICT(key) DO NOTHING";
// Replaces data kept in records.data only: no change when it is in large_data.
const char *const sql_replace_inline =
	"INSERT INTO records(key, data) VALUES(?1, ?2) "
	"ON CONFLICT(key) DO UPDATE SET data = excluded.data WHERE typeof(records.data) <> 'integer'";
const char *const sql_upsert = "INSERT INTO records(key, data) VALUES(?1, ?2) "
			       "ON CONFLICT(key) DO UPDATE SET data = excluded.data";
const char *const sql_remove_inline = "DELETE FROM records WHERE key = ?1 AND typeof(data) <> 'integer'";
const char *const sql_remove = "DELETE FROM records WHERE key = ?1";
const char *const sql_large_insert = "INSERT INTO large_data(data) VALUES(?1)";
const char *const sql_large_id_of = "SELECT data FROM records WHERE key = ?1 AND typeof(data) = 'integer'";
const char *const sql_large_remove = "DELETE FROM large_data WHERE id = ?1";
// Whether no two records name one large_data row: one pass over records.
const char *const sql_large_rows_unshared =
	"SELECT count(*) = count(DISTINCT data) FROM records WHERE typeof(data) = 'integer'";
const char *const sql_large_row_owners = "SELECT count(*) FROM records WHERE typeof(data) = 'integer' AND data = ?1";

// A statement the handle keeps.
int prepare_kept(sqlite3 *conn, const char *sql, Statement &stmt) noexcept
{
	return prepare(conn, sql, stmt, SQLITE_PREPARE_PERSISTENT);
}

int bind(sqlite3_stmt *stmt, int index, std::string_view bytes) noexcept
{
	// A null pointer would bind SQL NULL; an empty record is an empty blob.
	const char *data = bytes.empty() ? "" : bytes.data();
	return sqlite3_bind_blob64(stmt, index, data, bytes.size(), SQLITE_STATIC);
}

// Binds key, and data when given, and steps stmt to its end.
int run(sqlite3_stmt *stmt, std::string_view key, const std::string_view *data = nullptr) noexcept
{
	StepScope scope(stmt);
	int rc = bind(stmt, 1, key);
	if (rc == SQLITE_OK && data != nullptr)
		rc = bind(stmt, 2, *data);
	if (rc == SQLITE_OK)
		rc = sqlite3_step(stmt);
	return rc;
}

int run_with_id(sqlite3_stmt *stmt, std::string_view key, sqlite3_int64 id) noexcept
{
	StepScope scope(stmt);
	int rc = bind(stmt, 1, key);
	if (rc == SQLITE_OK)
		rc = sqlite3_bind_int64(stmt, 2, id);
	if (rc == SQLITE_OK)
		rc = sqlite3_step(stmt);
	return rc;
}

// Steps stmt, its parameters bound, once; the integer in the first
// column of its row goes to *value.
int step_for_integer(sqlite3_stmt *stmt, sqlite3_int64 *value) noexcept
{
	StepScope scope(stmt);
	int rc = sqlite3_step(stmt);
	if (rc == SQLITE_ROW)
		*value = sqlite3_column_int64(stmt, 0);
	return rc;
}

// SQLITE_OK when row id of large_data belongs to one record alone, as
// this library writes every file; SQLITE_CORRUPT when another record
// names it too.  The handle looks at the whole file once, and at the row
// itself only in a file where some row is shared.  Every writer of this
// library keeps rows unshared, so what the handle found stays true.
int check_sole_owner(FileDb &f, sqlite3_int64 id) noexcept
{
	sqlite3_int64 answer = 0;
	if (f.large_rows == LargeRows::unchecked) {
		Statement stmt;
		int rc = prepare(f.conn.get(), sql_large_rows_unshared, stmt);
		if (rc == SQLITE_OK)
			rc = step_for_integer(stmt.get(), &answer);
		if (rc != SQLITE_ROW)
			return rc;
		f.large_rows = answer != 0 ? LargeRows::unshared : LargeRows::some_shared;
	}
	if (f.large_rows == LargeRows::unshared)
		return SQLITE_OK;
	Statement stmt;
	int rc = prepare(f.conn.get(), sql_large_row_owners, stmt);
	if (rc == SQLITE_OK)
		rc = sqlite3_bind_int64(stmt.get(), 1, id);
	if (rc == SQLITE_OK)
		rc = step_for_integer(stmt.get(), &answer);
	if (rc != SQLITE_ROW)
		return rc;
	return answer == 1 ? SQLITE_OK : SQLITE_CORRUPT;
}

// Frees the large_data row of key's record, when its data is there; a
// row another record names too is left, and the call fails.
int free_large_data(FileDb &f, std::string_view key) noexcept
{
	sqlite3_int64 id = 0;
	sqlite3_stmt *find = f.sql.large_id_of.get();
	int rc = bind(find, 1, key);
	if (rc == SQLITE_OK)
		rc = step_for_integer(find, &id);
	if (rc != SQLITE_ROW)
		return rc;
	rc = check_sole_owner(f, id);
	sqlite3_stmt *remove = f.sql.large_remove.get();
	if (rc == SQLITE_OK)
		rc = sqlite3_bind_int64(remove, 1, id);
	if (rc == SQLITE_OK) {
		StepScope scope(remove);
		rc = sqlite3_step(remove);
	}
	return rc;
}

bool changed_one(FileDb &f) noexcept
{
	return sqlite3_changes(f.conn.get()) != 0;
}

// A transaction around the statements of one store or delete, unless
// the handle's group holds them already: a failure there fails the
// group, which undoes them.
class WriteScope {
public:
	explicit WriteScope(FileDb &f) noexcept : f_(f) {}
	WriteScope(const WriteScope &) = delete;
	WriteScope &operator=(const WriteScope &) = delete;
	~WriteScope()
	{
		if (open_)
			step_reset(f_.sql.rollback.get());
	}

	// Begins the transaction, unless the group or an earlier begin holds
	// the scope's statements already.
	int begin() noexcept
	{
		if (f_.group.open() || open_)
			return SQLITE_OK;
		int rc = step_reset(f_.sql.begin.get());
		open_ = rc == SQLITE_DONE;
		return open_ ? SQLITE_OK : rc;
	}

	int commit() noexcept
	{
		if (!open_)
			return SQLITE_DONE;
		int rc = step_reset(f_.sql.commit.get());
		open_ = rc != SQLITE_DONE && !sqlite3_get_autocommit(f_.conn.get());
		return rc;
	}

private:
	static int step_reset(sqlite3_stmt *stmt) noexcept
	{
		StepScope scope(stmt);
		return sqlite3_step(stmt);
	}

	FileDb &f_;
	bool open_ = false;
};

bool is_large(const FileDb &f, std::string_view key, std::string_view data) noexcept
{
	return key.size() + data.size() > f.inline_limit;
}

// A store whose record has or will have its data in large_data: several
// statements, in the scope's transaction.
int put_large_path(FileDb &f, WriteScope &scope, std::string_view key, std::string_view data, bool insert_only,
	bool *changed) noexcept
{
	int rc = scope.begin();
	if (rc != SQLITE_OK)
		return rc;
	if (insert_only) {
		rc = run(f.sql.get.get(), key);
		if (rc == SQLITE_ROW) {
			*changed = false;
			return SQLITE_DONE;
		}
		if (rc != SQLITE_DONE)
			return rc;
	}
	rc = free_large_data(f, key);
	if (rc != SQLITE_DONE)
		return rc;
	if (is_large(f, key, data)) {
		rc = run(f.sql.large_insert.get(), data);
		if (rc != SQLITE_DONE)
			return rc;
		rc = run_with_id(f.sql.upsert.get(), key, sqlite3_last_insert_rowid(f.conn.get()));
	} else {
		rc = run(f.sql.upsert.get(), key, &data);
	}
	*changed = rc == SQLITE_DONE;
	return rc;
}

// The rows of a store: one statement for data kept in records.data, in
// the scope's transaction when it has begun one; more where large_data is
// involved.
int put_rows(FileDb &f, WriteScope &scope, std::string_view key, std::string_view data, bool insert_only,
	bool *changed) noexcept
{
	if (!is_large(f, key, data)) {
		int rc = run(insert_only ? f.sql.insert.get() : f.sql.replace_inline.get(), key, &data);
		if (rc != SQLITE_DONE || changed_one(f) || insert_only) {
			*changed = rc == SQLITE_DONE && changed_one(f);
			return rc;
		}
		// The record keeps its data in large_data.
	}
	return put_large_path(f, scope, key, data, insert_only, changed);
}

// SQLITE_DONE when a lookup of key finds its record; SQLITE_CORRUPT when
// it does not, after a store put it where a search does not reach: in a
// records b-tree out of order.
int check_found(FileDb &f, std::string_view key) noexcept
{
	int rc = run(f.sql.found.get(), key);
	return rc == SQLITE_ROW ? SQLITE_DONE : rc == SQLITE_DONE ? SQLITE_CORRUPT : rc;
}

}  // namespace

int prepare_from(FileDb &f) noexcept
{
	return f.sql.from ? SQLITE_OK : prepare_kept(f.conn.get(), sql_from, f.sql.from);
}

int prepare_records(FileDb &f) noexcept
{
	sqlite3 *conn = f.conn.get();
	RecordStatements &s = f.sql;
	int rc = prepare_kept(conn, sql_get, s.get);
	if (rc == SQLITE_OK)
		rc = prepare_kept(conn, sql_first, s.first);
	if (rc == SQLITE_OK)
		rc = prepare_kept(conn, sql_next, s.next);
	if (rc == SQLITE_OK)
		rc = prepare_kept(conn, "BEGIN", s.begin_read);
	if (rc == SQLITE_OK)
		rc = prepare_kept(conn, "COMMIT", s.end_read);
	if (f.readonly)
		return rc;
	const std::pair<const char *, Statement *> writers[] = {
		{sql_insert, &s.insert},
		{sql_replace_inline, &s.replace_inline},
		{sql_upsert, &s.upsert},
		{sql_found, &s.found},
		{sql_remove_inline, &s.remove_inline},
		{sql_remove, &s.remove},
		{sql_large_insert, &s.large_insert},
		{sql_large_id_of, &s.large_id_of},
		{sql_large_remove, &s.large_remove},
		{sql_large_get, &s.large_get},
		{"BEGIN IMMEDIATE", &s.begin},
		{"COMMIT", &s.commit},
		{"ROLLBACK", &s.rollback},
	};
	for (const auto &[sql, stmt] : writers)
		if (rc == SQLITE_OK)
			rc = prepare_kept(conn, sql, *stmt);
	return rc;
}

int blob_of(sqlite3_stmt *stmt, int column, std::string_view &out) noexcept
{
	if (sqlite3_column_type(stmt, column) != SQLITE_BLOB)
		return SQLITE_CORRUPT;
	const void *value = sqlite3_column_blob(stmt, column);
	size_t size = static_cast<size_t>(sqlite3_column_bytes(stmt, column));
	if (value == nullptr && size != 0)
		return SQLITE_NOMEM;
	out = size != 0 ? std::string_view(static_cast<const char *>(value), size) : std::string_view();
	return SQLITE_OK;
}

RecordData::~RecordData()
{
	if (large_)
		sqlite3_reset(f_.sql.large_get.get());
}

int RecordData::read(sqlite3_stmt *stmt, int column) noexcept
{
	if (sqlite3_column_type(stmt, column) != SQLITE_INTEGER)
		return blob_of(stmt, column, bytes_);
	// A handle opened read-only on a version 1 file meets large data only
	// once another handle has made the file version 2.
	int rc = f_.sql.large_get ? SQLITE_OK : prepare_kept(f_.conn.get(), sql_large_get, f_.sql.large_get);
	if (rc != SQLITE_OK)
		return rc;
	sqlite3_stmt *large = f_.sql.large_get.get();
	if (large_)
		sqlite3_reset(large);
	large_ = true;
	rc = sqlite3_bind_int64(large, 1, sqlite3_column_int64(stmt, column));
	if (rc == SQLITE_OK)
		rc = sqlite3_step(large);
	if (rc == SQLITE_DONE)
		return SQLITE_CORRUPT;  // records.data names no large_data row
	if (rc != SQLITE_ROW)
		return rc;
	return blob_of(large, 0, bytes_);
}

int get_record(FileDb &f, std::string_view key, std::string &out)
{
	sqlite3_stmt *stmt = f.sql.get.get();
	StepScope scope(stmt);
	int rc = bind(stmt, 1, key);
	if (rc == SQLITE_OK)
		rc = sqlite3_step(stmt);
	if (rc != SQLITE_ROW)
		return rc;
	RecordData data(f);
	rc = data.read(stmt, 0);
	if (rc != SQLITE_OK)
		return rc;
	out.assign(data.bytes());
	return SQLITE_ROW;
}

int put_record(FileDb &f, std::string_view key, std::string_view data, bool insert_only, bool *changed) noexcept
{
	// A store is checked inside its transaction, so that one a lookup
	// cannot find is undone.
	bool checked = !f.made_here;
	WriteScope scope(f);
	int rc = checked ? scope.begin() : SQLITE_OK;
	if (rc == SQLITE_OK)
		rc = put_rows(f, scope, key, data, insert_only, changed);
	if (rc == SQLITE_DONE && *changed && checked)
		rc = check_found(f, key);
	if (rc == SQLITE_DONE && *changed)
		fit_page_cache_to_group(f);
	return rc == SQLITE_DONE ? scope.commit() : rc;
}

int delete_record(FileDb &f, std::string_view key, bool *changed) noexcept
{
	int rc = run(f.sql.remove_inline.get(), key);
	if (rc != SQLITE_DONE || changed_one(f)) {
		*changed = rc == SQLITE_DONE;
		if (*changed)
			fit_page_cache_to_group(f);
		return rc;
	}
	rc = run(f.sql.get.get(), key);
	if (rc != SQLITE_ROW) {
		*changed = false;
		return rc;
	}
	WriteScope scope(f);
	rc = scope.begin();
	if (rc == SQLITE_OK)
		rc = free_large_data(f, key);
	if (rc == SQLITE_DONE)
		rc = run(f.sql.remove.get(), key);
	if (rc != SQLITE_DONE)
		return rc;
	*changed = changed_one(f);
	return scope.commit();
}
