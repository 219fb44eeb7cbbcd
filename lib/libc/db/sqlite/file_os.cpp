// SPDX-License-Identifier: MIT
// The operating system's edge of the file engine.
//
// errno: every failure of the engine reaches its caller as an errno
// through this file.  SQLite's result codes map by errno_of_sqlite; a
// failed system call under SQLite keeps the errno it set; the open path
// throws the kit's OpenRefused with the errno it chose, and an escaped
// exception becomes what the engine kit's rule says.
//
// fork(): a handle crosses fork() as a copy of its parent's SQLite
// connection, whose locks and view of the log and index are the
// parent's; SQLite must not act on either in the child.  The child's
// generation is the engine kit's, and a handle of another generation is
// dead.
//
// The database's descriptor is read out of SQLite's unix file object,
// and syncs go through SQLite's own file objects, so that SQLite's POSIX
// locks are never dropped by a descriptor of ours being closed.
#include "file_os.h"

#include "../kit/engine_kit.h"
#include "file_target.h"

#include <atomic>
#include <cerrno>
#include <new>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

// The errno of the last failed system call on the log or on the
// database file: SQLite's own record of it may be overwritten by the
// calls it makes while recovering from the failure.
int last_file_errno(sqlite3 *conn) noexcept
{
	int err = 0;
	sqlite3_file *log = nullptr;
	if (sqlite3_file_control(conn, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) == SQLITE_OK && log != nullptr &&
		log->pMethods != nullptr &&
		log->pMethods->xFileControl(log, SQLITE_FCNTL_LAST_ERRNO, &err) == SQLITE_OK && err != 0)
		return err;
	if (sqlite3_file_control(conn, "main", SQLITE_FCNTL_LAST_ERRNO, &err) == SQLITE_OK)
		return err;
	return 0;
}

// The connections of handles closed in a process they crossed fork()
// into: never closed, and kept reachable for the life of the process.
struct Abandoned {
	sqlite3 *conn;
	Abandoned *next;
};
std::atomic<Abandoned *> abandoned{nullptr};

// SQLite's open file object that op (SQLITE_FCNTL_FILE_POINTER or
// SQLITE_FCNTL_JOURNAL_POINTER) names on conn, or null.
sqlite3_file *open_file(sqlite3 *conn, int op) noexcept
{
	sqlite3_file *file = nullptr;
	if (sqlite3_file_control(conn, "main", op, &file) != SQLITE_OK || file == nullptr || file->pMethods == nullptr)
		return nullptr;
	return file;
}

int sync_file(sqlite3 *conn, int op) noexcept
{
	sqlite3_file *file = open_file(conn, op);
	return file == nullptr ? SQLITE_OK : file->pMethods->xSync(file, SQLITE_SYNC_NORMAL);
}

}  // namespace

int errno_of_sqlite(sqlite3 *conn, int rc) noexcept
{
	switch (rc & 0xff) {
	case SQLITE_NOMEM:
		return ENOMEM;
	case SQLITE_BUSY:
	case SQLITE_LOCKED:
	case SQLITE_PROTOCOL:
	case SQLITE_SCHEMA:
		return EAGAIN;
	case SQLITE_READONLY:
		// A reader that may not write the log's index found it being
		// rebuilt, or not yet built, by a writer: for a moment.
		if (rc == SQLITE_READONLY_RECOVERY || rc == SQLITE_READONLY_CANTINIT)
			return EAGAIN;
		return EPERM;
	case SQLITE_PERM:
	case SQLITE_AUTH:
		return EACCES;
	case SQLITE_FULL:
		return ENOSPC;
	case SQLITE_INTERRUPT:
		return EINTR;
	case SQLITE_NOTADB:
	case SQLITE_MISUSE:
	case SQLITE_RANGE:
	case SQLITE_MISMATCH:
	case SQLITE_CONSTRAINT:
		return EINVAL;
	case SQLITE_TOOBIG:
		// Every key and data is checked against the engine's limit
		// before SQLite sees it: a value too big is one read from a
		// damaged file.
		return EIO;
	case SQLITE_IOERR:
	case SQLITE_CANTOPEN: {
		// A read past the end of a file fails no system call: the
		// errno SQLite kept is an earlier call's.
		if (rc == SQLITE_IOERR_SHORT_READ)
			return EIO;
		int sys = conn ? sqlite3_system_errno(conn) : 0;
		if (sys == 0 && conn)
			sys = last_file_errno(conn);
		return sys != 0 ? sys : EIO;
	}
	default:
		return EIO;
	}
}

bool is_damage(int rc) noexcept
{
	int primary = rc & 0xff;
	return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB || primary == SQLITE_TOOBIG;
}

void refuse_sqlite(sqlite3 *conn, int rc)
{
	refuse_open(errno_of_sqlite(conn, rc));
}

void abandon_connection(sqlite3 *conn) noexcept
{
	Abandoned *node = new (std::nothrow) Abandoned{conn, abandoned.load(std::memory_order_relaxed)};
	if (node == nullptr)
		return;
	while (!abandoned.compare_exchange_weak(
		node->next, node, std::memory_order_release, std::memory_order_relaxed)) {
	}
}

sqlite3_file *database_file(sqlite3 *conn) noexcept
{
	return open_file(conn, SQLITE_FCNTL_FILE_POINTER);
}

// SQLite offers no call that gives the descriptor, and one of our own
// would drop SQLite's POSIX locks when closed; so the file object is read
// as the unix VFS lays it out (its methods, VFS, inode, then the
// descriptor).  That is done only when the connection's VFS is one of the
// library's copies of SQLite's unix VFS, and the descriptor is accepted
// only when it is open on the very file named.
int database_descriptor(sqlite3 *conn, int dir, const char *name) noexcept
{
	struct UnixFileHead {
		const sqlite3_io_methods *methods;
		sqlite3_vfs *vfs;
		void *inode;
		int fd;
	};
	sqlite3_vfs *vfs = nullptr;
	sqlite3_file *file = nullptr;
	if (sqlite3_file_control(conn, "main", SQLITE_FCNTL_VFS_POINTER, &vfs) != SQLITE_OK || !is_library_vfs(vfs) ||
		sqlite3_file_control(conn, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
		file->pMethods == nullptr)
		return -1;
	const UnixFileHead *head = reinterpret_cast<const UnixFileHead *>(file);
	if (head->vfs != vfs)
		return -1;
	int fd = head->fd;
	struct stat by_fd, by_name;
	if (fd < 0 || fstat(fd, &by_fd) != 0 || fstatat(dir, name, &by_name, AT_SYMLINK_NOFOLLOW) != 0 ||
		by_fd.st_dev != by_name.st_dev || by_fd.st_ino != by_name.st_ino)
		return -1;
	return fd;
}

int sync_files(sqlite3 *conn) noexcept
{
	return sync_file(conn, SQLITE_FCNTL_JOURNAL_POINTER);
}

int sync_database_file(sqlite3 *conn) noexcept
{
	return sync_file(conn, SQLITE_FCNTL_FILE_POINTER);
}

unsigned long long log_bytes(sqlite3 *conn) noexcept
{
	sqlite3_file *log = open_file(conn, SQLITE_FCNTL_JOURNAL_POINTER);
	sqlite3_int64 bytes = 0;
	if (log == nullptr || log->pMethods->xFileSize(log, &bytes) != SQLITE_OK || bytes < 0)
		return 0;
	return static_cast<unsigned long long>(bytes);
}
