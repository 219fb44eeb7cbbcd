// Opening a file handle: checks on the path, creation with the caller's
// mode, the test that the file is a database of this library, and the
// statements every slot runs.
#include "file_db.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Marks a database as one of this library's ("ndbm"), and its layout.
constexpr int application_id = 0x6e64626d;
constexpr int schema_version = 1;
constexpr int busy_timeout_ms = 5000;

const char *const create_schema =
	"CREATE TABLE records(key BLOB PRIMARY KEY NOT NULL, data BLOB NOT NULL) WITHOUT ROWID;"
	"PRAGMA application_id=1852072557;"
	"PRAGMA user_version=1;";
static_assert(application_id == 1852072557 && schema_version == 1, "create_schema spells them out");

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

// SQLite reads a name that starts with "file:" as a URI and ":memory:"
// as no file at all; a name that starts with "/" or "./" is always a path.
std::string sqlite_path(const char *path)
{
	return path[0] == '/' ? std::string(path) : std::string("./") + path;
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

// Reads what the file holds, inside the transaction connect() runs.  A
// database without tables or marks holds nothing: a new file.
Content content_of(sqlite3 *conn)
{
	int objects = 0, id = 0, version = 0;
	int rc = query_int(conn, "SELECT count(*) FROM sqlite_schema", &objects);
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
	if (objects == 0 && id == 0 && version == 0)
		return Content::empty;
	return id == application_id && version == schema_version ? Content::ours : Content::foreign;
}

// The descriptor SQLite's unix file object holds for the database.  The
// object's layout is SQLite's own, so the descriptor found is accepted
// only when it is open on the very file at path.
int database_fd(sqlite3 *conn, const std::string &path) noexcept
{
	struct UnixFileHead {
		const sqlite3_io_methods *methods;
		sqlite3_vfs *vfs;
		void *inode;
		int fd;
	};
	sqlite3_vfs *vfs = sqlite3_vfs_find(nullptr);
	sqlite3_file *file = nullptr;
	if (vfs == nullptr || std::strncmp(vfs->zName, "unix", 4) != 0 ||
	    sqlite3_file_control(conn, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
	    file == nullptr || file->pMethods == nullptr)
		return -1;
	int fd = reinterpret_cast<const UnixFileHead *>(file)->fd;
	struct stat by_fd, by_path;
	if (fd < 0 || fstat(fd, &by_fd) != 0 || stat(path.c_str(), &by_path) != 0 ||
	    by_fd.st_dev != by_path.st_dev || by_fd.st_ino != by_path.st_ino)
		return -1;
	return fd;
}

// Makes a new file's name durable along with its contents.
void sync_directory_of(const std::string &path)
{
	std::string dir = path.substr(0, path.find_last_of('/') + 1);
	int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0 || fsync(fd) != 0) {
		int err = errno;
		if (fd >= 0)
			close(fd);
		refuse(err);
	}
	close(fd);
}

// SQLite opens the files beside a database by itself: a FIFO there would
// block it and a directory would leave it half working.
void check_companions(const std::string &path)
{
	for (const char *suffix : {"-journal", "-wal", "-shm"}) {
		struct stat st;
		if (lstat((path + suffix).c_str(), &st) == 0 && !S_ISREG(st.st_mode))
			refuse(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
	}
}

void remove_files(const std::string &path) noexcept
{
	for (const char *suffix : {"", "-journal", "-wal", "-shm"})
		unlink((path + suffix).c_str());
}

// Empties a file that holds no usable database of this library, with
// the journals SQLite would otherwise replay onto it.
void replace_file(const std::string &path)
{
	int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
	if (fd < 0)
		refuse(errno);
	close(fd);
	unlink((path + "-journal").c_str());
	unlink((path + "-wal").c_str());
}

struct Request {
	std::string path;
	bool writable;
	bool create;
	bool truncate;
};

// Opens the connection and leaves the file holding a database of this
// library.  Returns false when a foreign file was replaced and the
// connection must be opened again.
bool connect(FileDb &f, const Request &req, bool created)
{
	sqlite3 *raw = nullptr;
	bool read_write = req.writable || created;
	int flags = (read_write ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOMUTEX;
	int rc = sqlite3_open_v2(req.path.c_str(), &raw, flags, nullptr);
	f.conn.reset(raw);
	if (raw == nullptr)
		refuse(ENOMEM);
	sqlite3_extended_result_codes(raw, 1);
	if (rc != SQLITE_OK)
		refuse_sqlite(raw, rc);
	if (read_write && sqlite3_db_readonly(raw, "main") == 1)
		refuse(EACCES);
	sqlite3_busy_timeout(raw, busy_timeout_ms);

	rc = file_db_exec(raw, read_write ? "BEGIN IMMEDIATE" : "BEGIN");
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
		replace_file(req.path);
		return false;
	}
	if (content == Content::empty) {
		if (!read_write || !(created || req.create || req.truncate))
			refuse(EINVAL);
		rc = file_db_exec(raw, create_schema);
	}
	if (rc == SQLITE_OK)
		rc = file_db_exec(raw, "COMMIT");
	if (rc != SQLITE_OK)
		refuse_sqlite(raw, rc);

	if (read_write) {
		// The switch to the log commits through a rollback journal; EXTRA
		// syncs the directory once it is gone, so that a cut after the open
		// leaves no journal to replay.
		file_db_exec(raw, "PRAGMA synchronous=EXTRA");
		// Each commit is written to the log before the call returns, so it
		// survives the process; sync and close make it survive power loss.
		file_db_exec(raw, "PRAGMA journal_mode=WAL");
		file_db_exec(raw, "PRAGMA synchronous=NORMAL");
	}
	return true;
}

void open_into(FileDb &f, const char *path, int open_flags, mode_t file_mode)
{
	int access = open_flags & O_ACCMODE;
	if (access != O_RDONLY && access != O_WRONLY && access != O_RDWR)
		refuse(EINVAL);
	Request req{sqlite_path(path), access != O_RDONLY, (open_flags & O_CREAT) != 0,
		(open_flags & O_TRUNC) != 0};
	if (req.truncate && !req.writable)
		refuse(EINVAL);

	bool created = false;
	struct stat st;
	if (stat(req.path.c_str(), &st) == 0) {
		if ((open_flags & O_CREAT) && (open_flags & O_EXCL))
			refuse(EEXIST);
		if (S_ISDIR(st.st_mode))
			refuse(EISDIR);
		if (!S_ISREG(st.st_mode))
			refuse(EINVAL);
	} else if (errno != ENOENT || !req.create) {
		refuse(errno);
	} else {
		int fd = open(req.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, file_mode);
		if (fd < 0)
			refuse(errno);
		close(fd);
		created = true;
	}
	try {
		check_companions(req.path);
		if (!connect(f, req, created) && !connect(f, req, true))
			refuse(EINVAL);
		f.readonly = !req.writable;
		sqlite3 *conn = f.conn.get();
		f.get = prepare(conn, sql_get);
		f.insert = prepare(conn, sql_insert);
		f.replace = prepare(conn, sql_replace);
		f.remove = prepare(conn, sql_remove);
		f.first = prepare(conn, sql_first);
		f.next = prepare(conn, sql_next);
		f.fd = database_fd(conn, req.path);
		if (created)
			sync_directory_of(req.path);
	} catch (...) {
		if (created) {
			f.conn.reset();
			remove_files(req.path);
		}
		throw;
	}
}

}  // namespace

DB *db_file_open(const char *path, int open_flags, mode_t file_mode, DBTYPE type) noexcept
{
	if (path == nullptr || type != DB_BTREE) {
		errno = EINVAL;
		return nullptr;
	}
	if (path[0] == '\0') {
		errno = ENOENT;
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
