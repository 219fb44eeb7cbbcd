// SPDX-License-Identifier: MIT
// Opening and closing ndbm handles, and their error indicator.  The
// engine table says which engine serves a name, and what it is given.
#include <ndbm.h>

#include "../db/engine_table.h"

#include <cerrno>

namespace {

// The state behind a handle that an engine opened, or null with errno
// EINVAL.
db_state *state_of(DBM *db) noexcept
{
	if (db == nullptr || engine_of_handle(db) == nullptr) {
		errno = EINVAL;
		return nullptr;
	}
	return state_of_handle(db);
}

}  // namespace

extern "C" {

DBM *dbm_open(const char *file, int open_flags, mode_t file_mode) noexcept
{
	if (file == nullptr) {
		errno = EINVAL;
		return nullptr;
	}
	ResolvedName resolved;
	if (int err = resolve_name(file, resolved)) {
		errno = err;
		return nullptr;
	}
	return open_resolved(resolved, open_flags, file_mode);
}

void dbm_close(DBM *db) noexcept
{
	if (db != nullptr)
		db->close(db);
}

int dbm_error(DBM *db) noexcept
{
	db_state *state = state_of(db);
	return state == nullptr ? -1 : state->failed != 0;
}

int dbm_clearerr(DBM *db) noexcept
{
	db_state *state = state_of(db);
	if (state == nullptr)
		return -1;
	state->failed = 0;
	return 0;
}

int dbm_dirfno(DBM *db) noexcept
{
	if (db == nullptr || db->fd == nullptr) {
		errno = EINVAL;
		return -1;
	}
	return db->fd(db);
}
}
