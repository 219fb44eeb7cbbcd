// Opening a file handle: checks on the path, creation with the caller's
// mode, the test that the file is a database of this library, its layout
// made current, and the log every writer uses.
#include "file_db.h"
#include "file_schema.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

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

enum class Content { ours, empty, foreign, damaged };

bool is_damage(int rc)
{
	return (rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB;
}

// Reads what the file holds, inside the transaction connect() runs, and
// the layout version of a file of ours.  A database without tables or
// marks holds nothing: a new file.
Content content_of(sqlite3 *conn, int &version)
{
	int objects = 0, id = 0;
	version = 0;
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
	bool known = version >= 1 && version <= schema_version;
	return id == application_id && known ? Content::ours : Content::foreign;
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

// False when the log or index beside the database is there and the
// process may not write it: SQLite then opens the database for reading only.
bool may_write_companions(const std::string &path) noexcept
{
	for (const char *suffix : {"-wal", "-shm"}) {
		std::string companion = path + suffix;
		if (faccessat(AT_FDCWD, companion.c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT)
			return false;
	}
	return true;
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

// Each commit is written to the log before the call returns, so it
// survives the process; sync and close make it survive power loss.
// Readers read beside a writer and never wait for one: a database whose
// log cannot be used is refused.
void use_log(sqlite3 *conn)
{
	sqlite3_stmt *raw = nullptr;
	int rc = sqlite3_prepare_v2(conn, "PRAGMA journal_mode=WAL", -1, &raw, nullptr);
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
	if (rc != SQLITE_OK)
		refuse_sqlite(conn, rc);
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
	configure(f);

	rc = file_db_exec(raw, read_write ? "BEGIN IMMEDIATE" : "BEGIN");
	if (rc == SQLITE_READONLY_DIRECTORY)
		refuse(EACCES);
	if (rc == SQLITE_READONLY && !may_write_companions(req.path))
		refuse(EACCES);
	if (rc == SQLITE_READONLY)  // the header asks for a newer SQLite to write it
		refuse(EINVAL);
	if (rc != SQLITE_OK && (rc & 0xff) != SQLITE_NOTADB)
		refuse_sqlite(raw, rc);
	int version = 0;
	Content content = rc == SQLITE_OK ? content_of(raw, version) : Content::foreign;
	if (content == Content::ours && read_write) {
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
		replace_file(req.path);
		return false;
	}
	if (content == Content::empty) {
		if (!read_write || !(created || req.create || req.truncate))
			refuse(EINVAL);
		rc = file_layout_create(raw);
	}
	if (rc == SQLITE_OK)
		rc = file_db_exec(raw, "COMMIT");
	if (rc != SQLITE_OK)
		refuse_sqlite(raw, rc);
	if (read_write)
		use_log(raw);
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
		if (int rc = file_records_prepare(f); rc != SQLITE_OK)
			refuse_sqlite(conn, rc);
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
