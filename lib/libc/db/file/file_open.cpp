// Opening a file handle: checks on the path, creation with the caller's
// mode, the test that the file is a database of this library, its layout
// made current, and the log every writer uses.
#include "file_create.h"
#include "file_db.h"
#include "file_schema.h"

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

// Where an SQLite file's header keeps the count of its changes, and the
// copy of it that says the header's page count is current.
constexpr size_t change_counter_offset = 24;
// Where it keeps the file format versions a writer and a reader must
// know, and the version that means WAL mode.
constexpr size_t write_version_offset = 18;
constexpr size_t read_version_offset = 19;
constexpr char wal_format_version = 2;
constexpr size_t version_valid_for_offset = 92;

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
	{1, {{"table", "records", "records", records_table_sql}}},
	{2, {{"table", "records", "records", records_table_sql},
		{"table", "large_data", "large_data", large_data_table_sql}}},
};
static_assert(schema_version == 2, "layouts lists every version");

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
// before any statement touches its tables, and the layout version of a
// file of ours.  A database without tables or marks holds nothing: a new
// file.
Content content_of(sqlite3 *conn, int &version)
{
	std::vector<std::string> rows;
	int id = 0;
	version = 0;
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
		rc = file_layout_create(raw);
	if (rc != SQLITE_OK)
		refuse_sqlite(raw, rc);
	sqlite3_int64 size = 0;
	unsigned char *bytes = sqlite3_serialize(raw, "main", &size, 0);
	if (bytes == nullptr)
		throw std::bad_alloc();
	std::string image(reinterpret_cast<const char *>(bytes), static_cast<size_t>(size));
	sqlite3_free(bytes);
	// Born in WAL mode, as its header's format versions say: no opener
	// has to switch it, which would need the file to itself.
	image.at(write_version_offset) = image.at(read_version_offset) = wal_format_version;
	return image;
}

// The descriptor SQLite's unix file object holds for the database.
// SQLite offers no call that gives it, and a descriptor of our own would
// drop SQLite's POSIX locks when closed; so the object is read as the
// unix VFS lays it out (its methods, VFS, inode, then the descriptor).
// That is done only when the connection's VFS is the library's copy of
// SQLite's unix VFS, and the descriptor found is accepted only when it is
// open on the very file named; otherwise there is none.
int database_fd(sqlite3 *conn, const FileTarget &target) noexcept
{
	struct UnixFileHead {
		const sqlite3_io_methods *methods;
		sqlite3_vfs *vfs;
		void *inode;
		int fd;
	};
	sqlite3_vfs *vfs = nullptr;
	sqlite3_file *file = nullptr;
	if (file_vfs_name() == nullptr ||
	    sqlite3_file_control(conn, "main", SQLITE_FCNTL_VFS_POINTER, &vfs) != SQLITE_OK ||
	    vfs == nullptr || vfs != sqlite3_vfs_find(file_vfs_name()) ||
	    sqlite3_file_control(conn, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
	    file == nullptr || file->pMethods == nullptr)
		return -1;
	const UnixFileHead *head = reinterpret_cast<const UnixFileHead *>(file);
	if (head->vfs != vfs)
		return -1;
	int fd = head->fd;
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
	auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(default_wait_ms);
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

// A connection that reads the file as it is on disk, without a lock and
// without its journal or log, and makes no file beside it.
Connection open_on_disk(const FileTarget &target)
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
	return conn;
}

// Whether the file holds a sound database of this library, read as it is
// on disk: for a caller that holds the exclusive lock.
bool holds_sound_database(const FileTarget &target)
{
	Connection conn = open_on_disk(target);
	int version = 0;
	if (content_of(conn.get(), version) != Content::ours)
		return false;
	sqlite3_stmt *check = nullptr;
	int rc = sqlite3_prepare_v2(conn.get(), "PRAGMA quick_check(1)", -1, &check, nullptr);
	Statement stmt(check);
	return rc == SQLITE_OK && sqlite3_step(check) == SQLITE_ROW &&
		std::strcmp(text_of(check, 0), "ok") == 0;
}

// Whether a file without a log beside it is plainly someone else's.  An
// ordinary connection to a file in WAL mode would make its log and index,
// and so change what lies beside a file it must leave as it is.
bool foreign_without_log(const FileTarget &target)
{
	struct stat st;
	if (fstatat(target.dir.get(), (target.name + "-wal").c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ||
	    errno != ENOENT)
		return false;
	Connection conn = open_on_disk(target);
	int version = 0;
	return content_of(conn.get(), version) == Content::foreign;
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

// False when the log or index beside the database is there and the
// process may not write it: SQLite then opens the database for reading only.
bool may_write_companions(const FileTarget &target) noexcept
{
	for (const char *suffix : {"-wal", "-shm"}) {
		std::string companion = target.name + suffix;
		if (faccessat(target.dir.get(), companion.c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT)
			return false;
	}
	return true;
}

// What every connection runs with: the lock wait of the handle, the
// sizes that decide where a record goes, and no checkpoint in
// sqlite3_close, whose exclusive lock on the database would make readers
// wait and would delete the log and index a reader may need.
void configure(FileDb &f)
{
	sqlite3 *conn = f.conn.get();
	file_wait_install(f);
	if (sqlite3_db_config(conn, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) != SQLITE_OK)
		refuse(EIO);
	f.record_limit = file_layout_record_limit(conn);
	f.inline_limit = file_layout_inline_limit(conn);
}

// A commit that takes the log past 10,000 pages (40 MiB of 4 KiB pages)
// copies it into the database without waiting for readers, at the cost
// of two syncs; the log starts again from its beginning once it is all
// copied and no reader needs it, and is cut back to 64 MiB when it grew
// past that.  Ten times SQLite's default interval: a tenth of the syncs
// per commit, a longer log to replay after a crash.
const char *const checkpoint_policy = "PRAGMA wal_autocheckpoint=10000; PRAGMA journal_size_limit=67108864";

// Each commit is written to the log before the call returns, so it
// survives the process; sync and close make it survive power loss.
// Readers read beside a writer and never wait for one: a database whose
// log cannot be used is refused.
void use_log(sqlite3 *conn)
{
	// A file last closed in rollback-journal mode switches to the log
	// through a rollback journal; EXTRA syncs the directory once it is
	// gone, so that a cut after the open leaves no journal to replay.
	int rc = file_db_exec(conn, "PRAGMA synchronous=EXTRA");
	if (rc != SQLITE_OK)
		refuse_sqlite(conn, rc);
	sqlite3_stmt *raw = nullptr;
	rc = sqlite3_prepare_v2(conn, "PRAGMA journal_mode=WAL", -1, &raw, nullptr);
	Statement stmt(raw);
	if (rc == SQLITE_OK)
		rc = sqlite3_step(raw);
	if (rc != SQLITE_ROW)
		refuse_sqlite(conn, rc);
	const unsigned char *mode = sqlite3_column_text(raw, 0);
	if (mode == nullptr || std::strcmp(reinterpret_cast<const char *>(mode), "wal") != 0)
		refuse(ENOTSUP);
	stmt.reset();
	rc = file_db_exec(conn, "PRAGMA synchronous=NORMAL");
	if (rc == SQLITE_OK)
		rc = file_db_exec(conn, checkpoint_policy);
	if (rc != SQLITE_OK)
		refuse_sqlite(conn, rc);
}

struct Request {
	bool writable;
	bool create;
	bool truncate;
	bool nonblocking;  // no call waits for another writer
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
	if (req.nonblocking)
		f.wait_ms = 0;
	configure(f);

	rc = file_db_exec(raw, req.writable ? "BEGIN IMMEDIATE" : "BEGIN");
	if (rc == SQLITE_READONLY_DIRECTORY)
		refuse(EACCES);
	if (rc == SQLITE_READONLY && !may_write_companions(target))
		refuse(EACCES);
	if (rc == SQLITE_READONLY)  // the header asks for a newer SQLite to write it
		refuse(EINVAL);
	if (rc != SQLITE_OK && (rc & 0xff) != SQLITE_NOTADB)
		refuse_sqlite(raw, rc);
	int version = 0;
	Content content = rc == SQLITE_OK ? content_of(raw, version) : Content::foreign;
	if (content == Content::ours && req.writable) {
		rc = file_layout_migrate(raw, version, f.inline_limit);
		if (is_damage(rc))
			content = Content::damaged;
	}
	if (content == Content::ours && rc == SQLITE_OK && req.truncate) {
		rc = file_layout_truncate(raw);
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
		rc = file_layout_create(raw);
	}
	if (rc == SQLITE_OK)
		rc = file_db_exec(raw, "COMMIT");
	if (rc != SQLITE_OK)
		refuse_sqlite(raw, rc);
	if (req.writable)
		use_log(raw);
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
	Request req{access != O_RDONLY, (open_flags & O_CREAT) != 0, (open_flags & O_TRUNC) != 0,
		(open_flags & O_NONBLOCK) != 0};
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
		if (!req.truncate && foreign_without_log(target))
			refuse(EINVAL);
		if (connect(f, target, req))
			break;
		replace_foreign(target, new_image());
	}
	f.readonly = !req.writable;
	sqlite3 *conn = f.conn.get();
	// 16 MiB of pages a handle, against SQLite's 2: a database of 100,000
	// small records is read from memory, not from the file, once warm.
	// Set once the file is known to be a database of this library.
	if (int rc = file_db_exec(conn, "PRAGMA cache_size=-16384"); rc != SQLITE_OK)
		refuse_sqlite(conn, rc);
	if (int rc = file_records_prepare(f); rc != SQLITE_OK)
		refuse_sqlite(conn, rc);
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
	file_fork_register();
	FileDb *f = new (std::nothrow) FileDb;
	if (f == nullptr) {
		errno = ENOMEM;
		return nullptr;
	}
	f->generation = file_fork_generation();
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
