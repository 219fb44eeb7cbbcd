// SPDX-License-Identifier: MIT
// Staged databases: a new database built under a name of its own beside
// the one it is to have, and given that name whole by db_publish.
//
// The name it is to have is found as an open with O_CREAT finds it,
// through symbolic links; it may hold a database of this library, which
// only a publish with DB_PUBLISH_REPLACE replaces, but nothing else
// (EEXIST).  A staged handle is an ordinary read-write handle on its
// staging file, a database made as an open with O_CREAT and O_EXCL makes
// one, in the directory of that name (FileDb::dir) and named
// ".ndbm-staged-PID-N-NS", which no name given to dbm_open reaches: those
// end in ".db".  FileDb::staging holds both names.  The name it is to
// have is never written until db_publish renames the staging file to it.
// Without DB_PUBLISH_REPLACE that rename replaces nothing: a database
// another process created meanwhile is left as it is (EEXIST).  With it,
// the rename replaces a database of this library in one step, and the
// replaced file lives on for its handles with the log and index they
// have open.  Before the rename the staging file alone holds every
// record (the log is checkpointed into it and it is synced), so the name
// appears with all of them; the journal, log and index another database
// left beside the name are removed and the file's own made before anyone
// reads it (put_database_in_place); after it the directory is synced, so
// the name survives a loss of power.
//
// Failure state: db_publish and the close of a staged handle free it and
// remove the staging file and the log, index and journal beside it,
// whatever happened.  A crash leaves them; nothing opens them, and they
// may be removed.  In a process the handle crossed fork() into, its
// close removes nothing: the files are the parent's.
#include "file_staged.h"

#include "file_companions.h"
#include "file_create.h"
#include "file_snapshot.h"
#include "file_target.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

namespace {

// A name no other staging file of this or another process has.
std::string staging_name()
{
	static std::atomic<unsigned> made{0};
	struct timespec now;
	clock_gettime(CLOCK_REALTIME, &now);
	char name[64];
	std::snprintf(name, sizeof name, ".ndbm-staged-%ld-%u-%ld", static_cast<long>(getpid()), made.fetch_add(1),
		static_cast<long>(now.tv_nsec));
	return name;
}

DB *make_staged(const char *path, mode_t file_mode)
{
	FileTarget target;
	if (int err = find_target(path, O_RDWR | O_CREAT, target)) {
		errno = err;
		return nullptr;
	}
	struct stat st;
	if (fstatat(target.dir.get(), target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
		if (!stageable_over(target)) {
			errno = EEXIST;
			return nullptr;
		}
	} else if (errno != ENOENT) {
		return nullptr;
	}
	std::string directory = directory_name(target);
	for (int tries = 0; tries < file_tuning::most_temporary_names; tries++) {
		Staging staging{staging_name(), target.name, directory};
		DB *db = db_file_open(
			(directory + staging.name).c_str(), O_RDWR | O_CREAT | O_EXCL, file_mode, DB_BTREE);
		if (db != nullptr) {
			handle_of<FileDb>(db).staging = std::move(staging);
			return db;
		}
		if (errno != EEXIST)
			return nullptr;
	}
	errno = EEXIST;
	return nullptr;
}

// Copies the log into the database file, empties it and syncs the file,
// so that the file alone holds every record.
int make_whole(FileDb &f) noexcept
{
	sqlite3 *conn = f.conn.get();
	int rc = sqlite3_wal_checkpoint_v2(conn, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
	if (rc == SQLITE_OK)
		rc = sync_database_file(conn);
	return rc == SQLITE_OK ? 0 : errno_of_sqlite(conn, rc);
}

}  // namespace

DB *FileDb::open_staged(const char *path, mode_t file_mode) noexcept
{
	try {
		return make_staged(path, file_mode);
	} catch (...) {
		errno = errno_of_exception();
	}
	return nullptr;
}

// The kit has refused a handle that crossed fork() or is not staged.
int FileDb::publish(FileDb *f, unsigned int flags) noexcept
{
	forget_snapshot(*f);
	int err = f->group.open() ? commit_group(*f) : 0;
	if (err == 0)
		err = make_whole(*f);
	Staging staging = std::move(f->staging);
	Descriptor dir = std::move(f->dir);
	delete f;  // closes the connection, which leaves the log and index
	if (err == 0)
		err = put_database_in_place(
			dir.get(), staging.directory, staging.name, staging.target, (flags & DB_PUBLISH_REPLACE) != 0);
	if (err != 0)
		unlinkat(dir.get(), staging.name.c_str(), 0);
	remove_companions(dir.get(), staging.name);
	if (err == 0)
		err = sync_directory(dir.get());
	return err;
}

int discard_staged(FileDb *f) noexcept
{
	Staging staging = std::move(f->staging);
	Descriptor dir = std::move(f->dir);
	delete f;
	unlinkat(dir.get(), staging.name.c_str(), 0);
	remove_companions(dir.get(), staging.name);
	return 0;
}
