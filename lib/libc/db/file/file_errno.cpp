/*
 * Maps an SQLite result to an errno by its low byte, the primary code, so extended codes follow
 * their family; for I/O and open failures the system's own error is preferred when conn reports
 * one.
 */
#include "file_db.h"

#include <cerrno>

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
		return sys != 0 ? sys : EIO;
	}
	default:
		return EIO;
	}
}
