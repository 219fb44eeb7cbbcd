// Opening and closing ndbm handles, and their error indicator.  An ndbm
// database is a file handle on the named file with ".db" appended, or,
// for a name that starts with "etcd://", the records under a prefix of an
// etcd cluster, the name taken as it is.
#include <ndbm.h>

#include "../etcd/etcd_db.h"
#include "../file/file_db.h"

#include <cerrno>
#include <climits>
#include <cstring>

extern "C" {

DBM *dbm_open(const char *file, int open_flags, mode_t file_mode) noexcept
{
	static const char suffix[] = ".db";
	static const char etcd_scheme[] = "etcd://";
	if (file == nullptr) {
		errno = EINVAL;
		return nullptr;
	}
	if (std::strncmp(file, etcd_scheme, sizeof etcd_scheme - 1) == 0)
		return etcd_db_open(file, open_flags, file_mode);
	size_t length = std::strlen(file);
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
	return db_file_failed(db) || etcd_db_failed(db) ? 1 : 0;
}

int dbm_clearerr(DBM *db) noexcept
{
	db_file_clear_failure(db);
	etcd_db_clear_failure(db);
	return 0;
}

int dbm_dirfno(DBM *db) noexcept
{
	return db->fd(db);
}

}
