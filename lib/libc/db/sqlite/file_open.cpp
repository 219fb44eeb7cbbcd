// SPDX-License-Identifier: MIT
// Opening a file handle: the kinds of file in the way, a new file made,
// and the connection to it (file_connect.h).  Each step refuses by
// throwing OpenRefused (refuse_open, engine_kit.h); db_file_open frees
// what was made and reports the errno (open_handle, engine_slots.h).
// A file that another process creates or replaces meanwhile is looked at
// again, a few times at most.
#include "file_connect.h"
#include "file_create.h"
#include "file_handle.h"
#include "file_snapshot.h"
#include "file_target.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A database file is a regular file of one name: a second name would
// give it a second journal and log.
void check_file(const struct stat &st)
{
	if (int err = check_database_file(st))
		refuse_open(err);
}

// SQLite opens the files beside a database by itself: a FIFO there would
// block it, a directory would leave it half working, and a second name
// would let another database's file share it.
void check_companions(const FileTarget &target)
{
	for (const char *suffix : companion_suffixes) {
		struct stat st;
		if (fstatat(target.dir.get(), (target.name + suffix).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
			check_file(st);
	}
}

void open_into(FileDb &f, const char *path, int open_flags, mode_t file_mode)
{
	int access = open_flags & O_ACCMODE;
	if (access != O_RDONLY && access != O_WRONLY && access != O_RDWR)
		refuse_open(EINVAL);
	Request req{access != O_RDONLY, (open_flags & O_CREAT) != 0, (open_flags & O_TRUNC) != 0,
		(open_flags & O_NONBLOCK) != 0};
	if (req.truncate && !req.writable)
		refuse_open(EINVAL);
	FileTarget target;
	if (int err = find_target(path, open_flags, target))
		refuse_open(err);

	bool created = false;
	for (int looks = 0;; looks++) {
		if (looks == file_tuning::most_open_looks)
			refuse_open(EAGAIN);
		struct stat st;
		if (fstatat(target.dir.get(), target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
			if (errno != ENOENT || !req.create)
				refuse_open(errno);
			int err = publish_database(
				target, new_database_image(), file_mode, req.writable ? O_RDWR : O_RDONLY);
			if (err != 0 && err != EEXIST)
				refuse_open(err);
			created = err == 0;
			continue;
		}
		if (req.create && (open_flags & O_EXCL) && !created)
			refuse_open(EEXIST);
		check_file(st);
		// A writer makes and removes the journal and log beside the file.
		if (req.writable && faccessat(target.dir.get(), ".", W_OK | X_OK, AT_EACCESS) != 0)
			refuse_open(errno);
		check_companions(target);
		if (!req.truncate && foreign_without_log(target))
			refuse_open(EINVAL);
		FileIdentity id;
		if (int err = identity_of(target.dir.get(), target.name, id))
			refuse_open(err);
		Connected connected = connect(f, Place{target.dir.get(), target.name, target.sqlite_name}, req, id);
		if (connected == Connected::yes)
			break;
		f.conn.reset();
		if (connected == Connected::replace_file)
			replace_foreign(target, new_database_image());
	}
	f.made_here = created;
	f.dir = std::move(target.dir);
}

// What the process does once, before its first handle: the thread's
// state and the fork handlers.
void register_process() noexcept
{
	static std::once_flag registered;
	std::call_once(registered, [] {
		register_snapshots();
		register_fork_watch();
	});
}

}  // namespace

DB *db_file_open(const char *path, int open_flags, mode_t file_mode, DBTYPE type) noexcept
{
	if (path == nullptr || type != DB_BTREE) {
		errno = EINVAL;
		return nullptr;
	}
	register_process();
	return open_handle<FileDb>(
		[&] {
			auto *f = new FileDb;
			f->name = path;
			return f;
		},
		[&](FileDb &f) { open_into(f, path, open_flags, file_mode); });
}

DB *FileDb::open(const char *path, int open_flags, mode_t file_mode) noexcept
{
	return db_file_open(path, open_flags, file_mode, DB_BTREE);
}
