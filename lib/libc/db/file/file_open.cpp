// Opening a file handle: checks on the path, creation with the caller's
// mode, the test that the file is a database of this library, and the
// statements every slot runs.
#include "file_create.h"
#include "file_db.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Marks a database as one of this library's ("ndbm"), and its layout.
constexpr int application_id = 0x6e64626d;
constexpr int schema_version = 1;
constexpr int busy_timeout_ms = 5000;
// Where an SQLite file's header keeps the count of its changes, and the
// copy of it that says the header's page count is current.
constexpr size_t change_counter_offset = 24;
constexpr size_t version_valid_for_offset = 92;

const char *const create_schema =
	"CREATE TABLE records(key BLOB PRIMARY KEY NOT NULL, data BLOB NOT NULL) WITHOUT ROWID;"
	"PRAGMA application_id=1852072557;"
	"PRAGMA user_version=1;";
static_assert(application_id == 1852072557 && schema_version == 1, "create_schema spells them out");

// A row of sqlite_schema; sql is null for an index SQLite makes itself.
struct SchemaRow {
	const char *type, *name, *tbl_name, *sql;
};

// Every layout this library has made, by user_version, as the exact
// sqlite_schema rows a file of that layout holds.  A file holding
// anything more or else, a trigger, view or index of anyone's, is not
// one of this library's databases.
const struct Layout {
	int version;
	std::vector<SchemaRow> rows;
} layouts[] = {
	{1, {{"table", "records", "records",
		"CREATE TABLE records(key BLOB PRIMARY KEY NOT NULL, data BLOB NOT NULL) WITHOUT ROWID"}}},
};

const char *const sql_get = "SELECT data FROM records WHERE key = ?1";
const char *const sql_insert =
	"INSERT INTO records(key, data) VALUES(?1, ?2) ON CONFLICT(key) DO NOTHING";
const char *const sql_replace =
	"INSERT INTO records(key, data) VALUES(?1, ?2) "
	"ON CONFLICT(key) DO UPDATE SET data = excluded.data";
const char *const sql_remove = "DELETE FROM records WHERE key = ?1";
const char *const sql_first = "SELECT key, data FROM records ORDER BY key LIMIT ?1";
const char *const sql_next =
	"SELECT key, data FROM records WHERE key > ?1 ORDER BY key LIMIT ?2";

// A failure of open: the errno to report.
struct OpenError {
	int err;
};

[[noreturn]] void refuse(int err)
{
	throw OpenError{err};
}

[[noreturn]] void refuse_sqlite(sqlite3 *conn, int rc)
{
	refuse(errno_of_sqlite(conn, rc));
}

int query_int(sqlite3 *conn, const char *sql, int *value) noexcept
{
	sqlite3_stmt *raw = nullptr;
	int rc = sqlite3_prepare_v2(conn, sql, -1, &raw, nullptr);
	Statement stmt(raw);
	if (rc != SQLITE_OK)
		return rc;
	rc = sqlite3_step(raw);
	if (rc != SQLITE_ROW)
		return rc == SQLITE_DONE ? SQLITE_CORRUPT : rc;
	*value = sqlite3_column_int(raw, 0);
	return SQLITE_OK;
}

Statement prepare(sqlite3 *conn, const char *sql)
{
	sqlite3_stmt *raw = nullptr;
	int rc = sqlite3_prepare_v3(conn, sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
	Statement stmt(raw);
	if (rc != SQLITE_OK)
		refuse_sqlite(conn, rc);
	return stmt;
}

enum class Content { ours, empty, foreign, damaged };

bool is_damage(int rc)
{
	return (rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB;
}

// One schema row as a string, so that rows sort and compare whole; a
// null sql differs from every text.
std::string schema_key(const char *type, const char *name, const char *tbl_name, const char *sql)
{
	std::string key = std::string(type) + '\0' + name + '\0' + tbl_name + '\0';
	return sql != nullptr ? key + 't' + sql : key + 'n';
}

// A text column, with null as empty.
const char *text_of(sqlite3_stmt *stmt, int column)
{
	const unsigned char *text = sqlite3_column_text(stmt, column);
	return text != nullptr ? reinterpret_cast<const char *>(text) : "";
}

// The rows of sqlite_schema, sorted.
int read_schema(sqlite3 *conn, std::vector<std::string> &rows)
{
	sqlite3_stmt *raw = nullptr;
	int rc = sqlite3_prepare_v2(conn, "SELECT type, name, tbl_name, sql FROM sqlite_schema", -1, &raw, nullptr);
	Statement stmt(raw);
	while (rc == SQLITE_OK && (rc = sqlite3_step(raw)) == SQLITE_ROW) {
		const char *sql = sqlite3_column_type(raw, 3) != SQLITE_NULL ? text_of(raw, 3) : nullptr;
		rows.push_back(schema_key(text_of(raw, 0), text_of(raw, 1), text_of(raw, 2), sql));
		rc = SQLITE_OK;
	}
	std::sort(rows.begin(), rows.end());
	return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

bool is_layout(int version, const std::vector<std::string> &rows)
{
	for (const Layout &layout : layouts) {
		if (layout.version != version)
			continue;
		std::vector<std::string> expected;
		for (const SchemaRow &r : layout.rows)
			expected.push_back(schema_key(r.type, r.name, r.tbl_name, r.sql));
		std::sort(expected.begin(), expected.end());
		return rows == expected;
	}
	return false;
}

// Reads what the file holds, inside the transaction connect() runs, and
// before any statement touches its tables.  A database without tables or
// marks holds nothing: a new file.
Content content_of(sqlite3 *conn)
{
	std::vector<std::string> rows;
	int id = 0, version = 0;
	int rc = read_schema(conn, rows);
	if ((rc & 0xff) == SQLITE_NOTADB)
		return Content::foreign;
	if (rc == SQLITE_OK)
		rc = query_int(conn, "PRAGMA application_id", &id);
	if (rc == SQLITE_OK)
		rc = query_int(conn, "PRAGMA user_version", &version);
	if (is_damage(rc))
		return Content::damaged;
	if (rc != SQLITE_OK)
		refuse_sqlite(conn, rc);
	if (rows.empty() && id == 0 && version == 0)
		return Content::empty;
	return id == application_id && is_layout(version, rows) ? Content::ours : Content::foreign;
}

// The bytes of a new database of this library, with nothing in it.
std::string new_image()
{
	sqlite3 *raw = nullptr;
	int rc = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
	Connection conn(raw);
	if (raw == nullptr)
		throw std::bad_alloc();
	if (rc == SQLITE_OK)
		rc = file_db_exec(raw, create_schema);
	if (rc != SQLITE_OK)
		refuse_sqlite(raw, rc);
	sqlite3_int64 size = 0;
	unsigned char *bytes = sqlite3_serialize(raw, "main", &size, 0);
	if (bytes == nullptr)
		throw std::bad_alloc();
	std::string image(reinterpret_cast<const char *>(bytes), static_cast<size_t>(size));
	sqlite3_free(bytes);
	return image;
}

// The descriptor SQLite's unix file object holds for the database.  The
// object's layout is SQLite's own, so the descriptor found is accepted
// only when it is open on the very file named.
int database_fd(sqlite3 *conn, const FileTarget &target) noexcept
{
	struct UnixFileHead {
		const sqlite3_io_methods *methods;
		sqlite3_vfs *vfs;
		void *inode;
		int fd;
	};
	sqlite3_file *file = nullptr;
	if (file_vfs_name() == nullptr ||
	    sqlite3_file_control(conn, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
	    file == nullptr || file->pMethods == nullptr)
		return -1;
	int fd = reinterpret_cast<const UnixFileHead *>(file)->fd;
	struct stat by_fd, by_name;
	if (fd < 0 || fstat(fd, &by_fd) != 0 ||
	    fstatat(target.dir.get(), target.name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) != 0 ||
	    by_fd.st_dev != by_name.st_dev || by_fd.st_ino != by_name.st_ino)
		return -1;
	return fd;
}

// A database file is a regular file of one name: a second name would
// give it a second journal and log.
void check_file(const struct stat &st)
{
	if (S_ISDIR(st.st_mode))
		refuse(EISDIR);
	if (!S_ISREG(st.st_mode))
		refuse(EINVAL);
	if (st.st_nlink > 1)
		refuse(EMLINK);
}

// SQLite opens the files beside a database by itself: a FIFO there would
// block it and a directory would leave it half working.
void check_companions(const FileTarget &target)
{
	for (const char *suffix : {"-journal", "-wal", "-shm"}) {
		struct stat st;
		if (fstatat(target.dir.get(), (target.name + suffix).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
			check_file(st);
	}
}

// Takes SQLite's exclusive lock on the file conn has open, whatever the
// file holds, waiting as for any lock, and points locked at the file.
// While the lock is held no other connection, in any process, reads or
// writes the file or has its log open.  It goes with the connection.
int lock_exclusively(sqlite3 *conn, sqlite3_file **locked)
{
	sqlite3_file *&file = *locked;
	int rc = sqlite3_file_control(conn, "main", SQLITE_FCNTL_FILE_POINTER, &file);
	if (rc != SQLITE_OK || file == nullptr || file->pMethods == nullptr)
		return rc != SQLITE_OK ? rc : SQLITE_IOERR;
	const sqlite3_io_methods &io = *file->pMethods;
	auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_timeout_ms);
	for (;;) {
		// Waiting for the reserved lock, a shared one would keep the
		// holder of the reserved lock from ever taking the exclusive one.
		rc = io.xLock(file, SQLITE_LOCK_SHARED);
		if (rc == SQLITE_OK)
			rc = io.xLock(file, SQLITE_LOCK_RESERVED);
		if (rc != SQLITE_BUSY)
			break;
		io.xUnlock(file, SQLITE_LOCK_NONE);
		if (std::chrono::steady_clock::now() >= deadline)
			return rc;
		sqlite3_sleep(10);
	}
	if (rc != SQLITE_OK)
		return rc;
	while ((rc = io.xLock(file, SQLITE_LOCK_EXCLUSIVE)) == SQLITE_BUSY &&
	       std::chrono::steady_clock::now() < deadline)
		sqlite3_sleep(10);
	return rc;
}

// A name as the path of an SQLite URI.
std::string uri_path(const std::string &name)
{
	std::string path;
	for (char c : name) {
		if (c == '%' || c == '?' || c == '#')
			path += c == '%' ? "%25" : c == '?' ? "%3f" : "%23";
		else
			path += c;
	}
	return path;
}

// Whether the file holds a sound database of this library, read as it is
// on disk, without a lock and without its journal or log: for a caller
// that holds the exclusive lock.
bool holds_sound_database(const FileTarget &target)
{
	sqlite3 *raw = nullptr;
	std::string uri = "file:" + uri_path(target.sqlite_name) + "?immutable=1";
	int rc = sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
		file_vfs_name());
	Connection conn(raw);
	if (raw == nullptr)
		throw std::bad_alloc();
	if (rc == SQLITE_OK)
		rc = sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
	if (rc != SQLITE_OK)
		refuse_sqlite(raw, rc);
	if (content_of(raw) != Content::ours)
		return false;
	sqlite3_stmt *check = nullptr;
	rc = sqlite3_prepare_v2(raw, "PRAGMA quick_check(1)", -1, &check, nullptr);
	Statement stmt(check);
	return rc == SQLITE_OK && sqlite3_step(check) == SQLITE_ROW &&
		std::strcmp(text_of(check, 0), "ok") == 0;
}

// Replaces a foreign or damaged file with a new database, in place, so
// that every connection on it, opened before or after, keeps agreeing on
// its locks and on the journal and log beside it.  The file is locked
// first, so that no one is using it or its log, and examined again under
// the lock: only another process replacing it first could have made it a
// database of this library meanwhile, and then it is left as it is.
void replace_foreign(const FileTarget &target, const std::string &image)
{
	sqlite3 *raw = nullptr;
	int rc = sqlite3_open_v2(target.sqlite_name.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
		file_vfs_name());
	Connection lock(raw);
	if (raw == nullptr)
		throw std::bad_alloc();
	sqlite3_file *file = nullptr;
	if (rc == SQLITE_OK)
		rc = lock_exclusively(raw, &file);
	if (rc != SQLITE_OK)
		refuse_sqlite(raw, rc);
	if (holds_sound_database(target))
		return;
	// The old file's journal and log, which SQLite would otherwise replay
	// onto the new one.
	for (const char *suffix : {"-journal", "-wal"})
		unlinkat(target.dir.get(), (target.name + suffix).c_str(), 0);
	const sqlite3_io_methods &io = *file->pMethods;
	std::string bytes = image;
	// A connection that cached the old file's pages drops them when it
	// finds the change counter changed.
	unsigned char counter[4] = {};
	if (io.xRead(file, counter, sizeof counter, change_counter_offset) == SQLITE_OK) {
		uint32_t next = (uint32_t{counter[0]} << 24 | uint32_t{counter[1]} << 16 |
			uint32_t{counter[2]} << 8 | counter[3]) + 1;
		for (size_t at : {change_counter_offset, version_valid_for_offset})
			for (int i = 0; i < 4; i++)
				bytes[at + static_cast<size_t>(i)] = static_cast<char>(next >> (24 - 8 * i));
	}
	rc = io.xTruncate(file, 0);
	if (rc == SQLITE_OK)
		rc = io.xWrite(file, bytes.data(), static_cast<int>(bytes.size()), 0);
	if (rc == SQLITE_OK)
		rc = io.xSync(file, SQLITE_SYNC_NORMAL);
	if (rc != SQLITE_OK)
		refuse_sqlite(raw, rc);
}

struct Request {
	bool writable;
	bool create;
	bool truncate;
};

// Opens the connection and leaves the file holding a database of this
// library.  Returns false when the file is foreign or damaged and is to
// be replaced.
bool connect(FileDb &f, const FileTarget &target, const Request &req)
{
	sqlite3 *raw = nullptr;
	int flags = (req.writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOMUTEX;
	int rc = sqlite3_open_v2(target.sqlite_name.c_str(), &raw, flags, file_vfs_name());
	f.conn.reset(raw);
	if (raw == nullptr)
		refuse(ENOMEM);
	sqlite3_extended_result_codes(raw, 1);
	if (rc != SQLITE_OK)
		refuse_sqlite(raw, rc);
	// Nothing a file's schema names runs with more trust than its maker's
	// own SQL, and no SQL may write the file but through its tables.
	if (sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr) != SQLITE_OK ||
	    sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr) != SQLITE_OK)
		refuse(EIO);
	if (req.writable && sqlite3_db_readonly(raw, "main") == 1)
		refuse(EACCES);
	sqlite3_busy_timeout(raw, busy_timeout_ms);

	rc = file_db_exec(raw, req.writable ? "BEGIN IMMEDIATE" : "BEGIN");
	if (rc == SQLITE_READONLY_DIRECTORY)
		refuse(EACCES);
	if (rc == SQLITE_READONLY)  // the header asks for a newer SQLite to write it
		refuse(EINVAL);
	if (rc != SQLITE_OK && (rc & 0xff) != SQLITE_NOTADB)
		refuse_sqlite(raw, rc);
	Content content = rc == SQLITE_OK ? content_of(raw) : Content::foreign;
	if (content == Content::ours && req.truncate) {
		rc = file_db_exec(raw, "DELETE FROM records");
		if (is_damage(rc))
			content = Content::damaged;
	}
	if (content == Content::foreign || content == Content::damaged) {
		file_db_exec(raw, "ROLLBACK");
		if (!req.truncate)
			refuse(content == Content::foreign ? EINVAL : EIO);
		f.conn.reset();
		return false;
	}
	if (content == Content::empty) {
		if (!req.writable || !(req.create || req.truncate))
			refuse(EINVAL);
		rc = file_db_exec(raw, create_schema);
	}
	if (rc == SQLITE_OK)
		rc = file_db_exec(raw, "COMMIT");
	if (rc != SQLITE_OK)
		refuse_sqlite(raw, rc);

	if (req.writable) {
		// Each commit is written to the log before the call returns, so it
		// survives the process; sync and close make it survive power loss.
		file_db_exec(raw, "PRAGMA journal_mode=WAL");
		file_db_exec(raw, "PRAGMA synchronous=NORMAL");
	}
	return true;
}

// How often an open looks at the file again after another process
// created it or replaced it first.
constexpr int most_looks = 8;

void open_into(FileDb &f, const char *path, int open_flags, mode_t file_mode)
{
	int access = open_flags & O_ACCMODE;
	if (access != O_RDONLY && access != O_WRONLY && access != O_RDWR)
		refuse(EINVAL);
	Request req{access != O_RDONLY, (open_flags & O_CREAT) != 0, (open_flags & O_TRUNC) != 0};
	if (req.truncate && !req.writable)
		refuse(EINVAL);
	FileTarget target;
	if (int err = find_target(path, open_flags, target))
		refuse(err);

	bool created = false;
	for (int looks = 0;; looks++) {
		if (looks == most_looks)
			refuse(EAGAIN);
		struct stat st;
		if (fstatat(target.dir.get(), target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
			if (errno != ENOENT || !req.create)
				refuse(errno);
			int err = publish_database(target, new_image(), file_mode, req.writable ? O_RDWR : O_RDONLY);
			if (err != 0 && err != EEXIST)
				refuse(err);
			created = err == 0;
			continue;
		}
		if (req.create && (open_flags & O_EXCL) && !created)
			refuse(EEXIST);
		check_file(st);
		// A writer makes and removes the journal and log beside the file.
		if (req.writable && faccessat(target.dir.get(), ".", W_OK | X_OK, AT_EACCESS) != 0)
			refuse(errno);
		check_companions(target);
		if (connect(f, target, req))
			break;
		replace_foreign(target, new_image());
	}
	f.readonly = !req.writable;
	sqlite3 *conn = f.conn.get();
	f.get = prepare(conn, sql_get);
	f.insert = prepare(conn, sql_insert);
	f.replace = prepare(conn, sql_replace);
	f.remove = prepare(conn, sql_remove);
	f.first = prepare(conn, sql_first);
	f.next = prepare(conn, sql_next);
	f.fd = database_fd(conn, target);
	f.dir = std::move(target.dir);
}

}  // namespace

DB *db_file_open(const char *path, int open_flags, mode_t file_mode, DBTYPE type) noexcept
{
	if (path == nullptr || type != DB_BTREE) {
		errno = EINVAL;
		return nullptr;
	}
	FileDb *f = new (std::nothrow) FileDb;
	if (f == nullptr) {
		errno = ENOMEM;
		return nullptr;
	}
	int err = 0;
	try {
		open_into(*f, path, open_flags, file_mode);
		file_db_fill_slots(*f);
		return &f->db;
	} catch (const OpenError &e) {
		err = e.err;
	} catch (const std::bad_alloc &) {
		err = ENOMEM;
	} catch (...) {
		err = EIO;
	}
	delete f;
	errno = err;
	return nullptr;
}
