// SPDX-License-Identifier: MIT
// What a file holds: a database of this library in one of its layouts,
// nothing yet, someone else's, or damage.
#pragma once

#include "file_db.h"

enum class Content { ours, empty, foreign, damaged };

// Whether an SQLite result code says the file is damaged or no database.
bool file_is_damage(int rc) noexcept;

// A text column of stmt's row, with null as empty.
const char *file_column_text(sqlite3_stmt *stmt, int column) noexcept;

// Reads what conn's file holds, before any statement touches its
// tables, and the layout version of a file of ours.  A database without
// tables or marks holds nothing: a new file.  Throws OpenError when the
// file cannot be read.
Content file_content_of(sqlite3 *conn, int &version);
