// SPDX-License-Identifier: MIT
// The engine that keeps a handle's records in an LMDB environment: the
// data file PATH.db, opened without a subdirectory, and LMDB's lock file
// PATH.db-lock beside it, for names lmdb://PATH and for plain names whose
// file is such a database.
#pragma once

#include <ndbm/db.h>

extern const db_engine lmdb_engine;

// Whether the file at path begins with an LMDB meta page: how a plain
// name finds a database of this engine.  Reads its first bytes only;
// false for a file that cannot be read, or is missing or of another kind.
bool lmdb_recognises(const char *path) noexcept;
