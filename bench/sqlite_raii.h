// SPDX-License-Identifier: MIT
// Owning handles for the SQLite connection and statements of the SQLite
// program of the benchmarks.
#pragma once

#include <sqlite3.h>

#include <memory>

struct SqliteClose {
	void operator()(sqlite3 *conn) const noexcept { sqlite3_close_v2(conn); }
};
using SqliteConnection = std::unique_ptr<sqlite3, SqliteClose>;

struct SqliteFinalize {
	void operator()(sqlite3_stmt *stmt) const noexcept { sqlite3_finalize(stmt); }
};
using SqliteStatement = std::unique_ptr<sqlite3_stmt, SqliteFinalize>;

// Resets a statement when the scope that steps it ends, so that no
// statement holds a read transaction open between calls.
class SqliteReset {
public:
	explicit SqliteReset(sqlite3_stmt *stmt) noexcept : stmt_(stmt) {}
	SqliteReset(const SqliteReset &) = delete;
	SqliteReset &operator=(const SqliteReset &) = delete;
	~SqliteReset() { sqlite3_reset(stmt_); }

private:
	sqlite3_stmt *stmt_;
};
