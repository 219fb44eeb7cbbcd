// Opening and closing ndbm handles, and their error indicator.  An ndbm
// database is a file handle on the named file with ".db" appended.
#include <ndbm.h>

#include "../file/file_db.h"

#include <cerrno>
#include <climits>
#include <cstring>

extern "C" {

DBM *dbm_open(const char *file, int open_flags, mode_t file_mode) noexcept
{
	static const char suffix[] = ".db";
	if (file == nullptr) {
		errno = EINVAL;
		return nullptr;
	}
	size_t length = std::strlen(file);
	// As open(2) finds no file named "", a name whose last component is
	// empty names no database: ".db" alone would be a hidden file.
	if (length == 0 || file[length - 1] == '/') {
		errno = ENOENT;
		return nullptr;
	}
	char path[PATH_MAX];
	if (length >= sizeof path - (sizeof suffix - 1)) {
		errno = ENAMETOOLONG;
		return nullptr;
	}
	std::memcpy(path, file, length);
	std::memcpy(path + length, suffix, sizeof suffix);
	return db_file_open(path, open_flags, file_mode, DB_BTREE);
}

void dbm_close(DBM *db) noexcept
{
	if (db != nullptr)
		db->close(db);
}

int dbm_error(DBM *db) noexcept
{
	return db_file_failed(db) ? 1 : 0;
}

int dbm_clearerr(DBM *db) noexcept
{
	db_file_clear_failure(db);
	return 0;
}

int dbm_dirfno(DBM *db) noexcept
{
	return db->fd(db);
}

}
