// SPDX-License-Identifier: MIT
#include "sqlite_query.h"

#include <sqlite3.h>

std::string first_value(const std::string &path, const std::string &sql)
{
	sqlite3 *conn = nullptr;
	std::string value;
	if (sqlite3_open_v2(path.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
		// A read-only connection cannot rebuild the log's index itself:
		// it waits while a library handle opening beside it does.
		sqlite3_busy_timeout(conn, 2000);
		sqlite3_stmt *stmt = nullptr;
		if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
			sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr)
			value = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
		sqlite3_finalize(stmt);
	}
	sqlite3_close(conn);
	return value;
}
