// SPDX-License-Identifier: MIT
// Owning handles for SQLite connections and statements.
#pragma once

#include <sqlite3.h>

#include <memory>

struct ConnectionClose {
	void operator()(sqlite3 *conn) const noexcept { sqlite3_close_v2(conn); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionClose>;

struct StatementFinalize {
	void operator()(sqlite3_stmt *stmt) const noexcept { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalize>;

// Resets a statement when the scope that steps it ends, so that no
// statement holds a transaction open between calls.
class StepScope {
public:
	explicit StepScope(sqlite3_stmt *stmt) noexcept : stmt_(stmt) {}
	StepScope(const StepScope &) = delete;
	StepScope &operator=(const StepScope &) = delete;
	~StepScope() { sqlite3_reset(stmt_); }

private:
	sqlite3_stmt *stmt_;
};
