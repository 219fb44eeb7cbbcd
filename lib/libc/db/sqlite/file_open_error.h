// SPDX-License-Identifier: MIT
// How the steps of an open fail: they throw the errno to report, which
// db_file_open turns into its result.
#pragma once

#include "file_db.h"

struct OpenError {
	int err;
};

[[noreturn]] inline void refuse(int err)
{
	throw OpenError{err};
}

[[noreturn]] inline void refuse_sqlite(sqlite3 *conn, int rc)
{
	refuse(errno_of_sqlite(conn, rc));
}
