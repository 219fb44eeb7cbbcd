// SPDX-License-Identifier: MIT
#include "file_db.h"

#include <cerrno>

namespace {

// The errno of the last failed system call on the log or on the
// database file: SQLite's own record of it may be overwritten by the
// calls it makes while recovering from the failure.
int last_file_errno(sqlite3 *conn) noexcept
{
	int err = 0;
	sqlite3_file *log = nullptr;
	if (sqlite3_file_control(conn, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) == SQLITE_OK &&
	    log != nullptr && log->pMethods != nullptr &&
	    log->pMethods->xFileControl(log, SQLITE_FCNTL_LAST_ERRNO, &err) == SQLITE_OK && err != 0)
		return err;
	if (sqlite3_file_control(conn, "main", SQLITE_FCNTL_LAST_ERRNO, &err) == SQLITE_OK)
		return err;
	return 0;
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
		return EPERM;
	case SQLITE_PERM:
	case SQLITE_AUTH:
		return EACCES;
	case SQLITE_FULL:
		return ENOSPC;
	case SQLITE_TOOBIG:
		return E2BIG;
	case SQLITE_INTERRUPT:
		return EINTR;
	case SQLITE_NOTADB:
	case SQLITE_MISUSE:
	case SQLITE_RANGE:
	case SQLITE_MISMATCH:
	case SQLITE_CONSTRAINT:
		return EINVAL;
	case SQLITE_IOERR:
	case SQLITE_CANTOPEN: {
		int sys = conn ? sqlite3_system_errno(conn) : 0;
		if (sys == 0 && conn)
			sys = last_file_errno(conn);
		return sys != 0 ? sys : EIO;
	}
	default:
		return EIO;
	}
}
