// Opening and closing ndbm handles, and their error indicator.  A plain
// name is a database file, the name with ".db" appended; a name
// "scheme://..." goes whole to the engine registered for the scheme.
#include <ndbm.h>

#include "../db/engine_table.h"

#include <cerrno>
#include <climits>
#include <cstring>

namespace {

constexpr char file_suffix[] = ".db";

DB *open_file(const db_engine *engine, const char *file, int open_flags, mode_t file_mode) noexcept
{
	size_t length = std::strlen(file);
	// As open(2) finds no file named "", a name whose last component is
	// empty names no database: ".db" alone would be a hidden file.
	if (length == 0 || file[length - 1] == '/') {
		errno = ENOENT;
		return nullptr;
	}
	char path[PATH_MAX];
	if (length >= sizeof path - (sizeof file_suffix - 1)) {
		errno = ENAMETOOLONG;
		return nullptr;
	}
	std::memcpy(path, file, length);
	std::memcpy(path + length, file_suffix, sizeof file_suffix);
	return engine->open(path, open_flags, file_mode);
}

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
	const db_engine *engine = engine_for_name(file);
	if (engine == nullptr)
		return nullptr;
	if (engine->scheme == nullptr)
		return open_file(engine, file, open_flags, file_mode);
	return engine->open(file, open_flags, file_mode);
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
