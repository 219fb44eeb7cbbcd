// SPDX-License-Identifier: MIT
// An object that refers to what the ndbm layer must not: an engine and
// SQLite.  The layering check must refuse it.
struct db_engine;
extern const db_engine file_engine;
extern "C" int sqlite3_initialize(void);

const void *engine_probe()
{
	return sqlite3_initialize() == 0 ? &file_engine : nullptr;
}
