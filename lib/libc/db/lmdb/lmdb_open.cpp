// SPDX-License-Identifier: MIT
// Opening a handle.  A new database is made whole at a temporary name and
// renamed into place without replacing anything (lmdb_file.cpp), so that
// no opener ever finds half of one.  An existing file is opened only
// when it is a sound LMDB data file (its meta pages checked against its
// size, and all of it when another user may have written it or it is
// small: lmdb_verify.cpp) of one name, beside no lock file of another
// kind (refused by the environment's open: lmdb_lock_file.h, since LMDB
// opens or makes the lock file by its name, and a link there would make
// it write another file, a directory or FIFO leave it stuck), and carries
// this library's mark (checked by the environment's first read); the
// handle's presence lock is taken before LMDB opens it, and the name is
// then checked to name the same file still, since db_compact may have put
// a new file in its place meanwhile.  An open takes no reader slot but
// for the environment's first read; when none is free it waits as the
// handle waits for a writer, then fails with EAGAIN.
#include "lmdb_handle.h"

#include "lmdb_engine.h"
#include "lmdb_locks.h"
#include "lmdb_tuning.h"

#include <cerrno>
#include <fcntl.h>
#include <new>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool same_file(const struct stat &a, const struct stat &b) noexcept
{
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

struct Request {
	bool writable, create, exclusive, truncate;
};

enum class Opened {
	yes,
	look_again,      // another process created or replaced the file
	no_reader_slot,  // for the environment's first read
};

// Opens the file at the handle's place, with its presence lock and the
// process's environment.
Opened open_file(LmdbDb &h, const Request &req, mode_t file_mode, bool &created)
{
	const FileLocation &loc = h.place;
	int fd = openat(loc.dir, loc.name.c_str(),
		(req.writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
	if (fd < 0) {
		if (errno != ENOENT || !req.create)
			refuse_open(errno);
		int err = create_database(loc, file_mode);
		if (err != 0 && err != EEXIST)
			refuse_open(err);
		created = err == 0;
		return Opened::look_again;
	}
	h.fd = fd;
	if (req.exclusive && !created)
		refuse_open(EEXIST);
	struct stat st, named;
	if (fstat(fd, &st) != 0)
		refuse_open(errno);
	if (int err = check_database_file(st))
		refuse_open(err);
	if (int err = check_header(fd))
		refuse_open(err);
	if (int err = check_at_open(fd, st, h.wait_ms))
		refuse_open(err);
	if (int err = take_presence(fd, h.wait_ms))
		refuse_open(err);
	if (fstatat(loc.dir, loc.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(st, named))
		return Opened::look_again;
	int err = acquire_env(loc, loc.path, OpenedFile{fd, st, req.writable}, 0, h.busy, h.env);
	if (err == EAGAIN)
		return Opened::look_again;
	if (err == MDB_READERS_FULL)
		return Opened::no_reader_slot;
	if (err != 0)
		refuse_open(err);
	if (req.writable && !h.env->writable)
		refuse_open(EACCES);
	return Opened::yes;
}

void close_file(LmdbDb &h) noexcept
{
	if (h.env != nullptr) {
		release_snapshot(h);
		release_env(h.env, h.busy);
		h.env = nullptr;
	}
	if (h.fd >= 0)
		close(h.fd);
	h.fd = -1;
}

// Whether an open that found no reader slot free tries again: at once
// the first time, then after a pause, until wait_ms have passed.
bool wait_for_reader_slot(std::optional<LockWait> &wait, unsigned wait_ms) noexcept
{
	if (!wait) {
		wait.emplace(wait_ms);
		return true;
	}
	return wait->pause();
}

void open_into(LmdbDb &h, const char *path, int open_flags, mode_t file_mode)
{
	int access = open_flags & O_ACCMODE;
	if (access != O_RDONLY && access != O_WRONLY && access != O_RDWR)
		refuse_open(EINVAL);
	Request req{access != O_RDONLY, (open_flags & O_CREAT) != 0,
		(open_flags & O_CREAT) != 0 && (open_flags & O_EXCL) != 0, (open_flags & O_TRUNC) != 0};
	if (req.truncate && !req.writable)
		refuse_open(EINVAL);
	if (open_flags & O_NONBLOCK)
		h.wait_ms = 0;
	if (int err = locate_file(path, open_flags, h.place))
		refuse_open(err);
	bool created = false;
	std::optional<LockWait> slot_wait;
	for (int looks = 0;;) {
		if (looks == lmdb_tuning::most_open_looks)
			refuse_open(EAGAIN);
		Opened opened = open_file(h, req, file_mode, created);
		if (opened == Opened::yes)
			break;
		close_file(h);
		if (opened == Opened::look_again)
			looks++;
		else if (!wait_for_reader_slot(slot_wait, h.wait_ms))
			refuse_open(EAGAIN);
	}
	h.readonly = !req.writable;
	h.tree.emplace(h.env->dbi, h.env->max_key);
	// An open with O_TRUNC returns with the records gone for good, as
	// one that creates returns with the database there for good.
	if (req.truncate) {
		int rc = write_change(h, Change{Change::clear, {}, {}, false});
		if (rc == 0)
			rc = mdb_env_sync(h.env->env, 1);
		if (rc != 0)
			refuse_open(errno_of_lmdb(rc));
		h.synced = true;
	}
}

// Opens a handle of this engine, settled by open.
template <class Open>
DB *new_handle(Open &&open) noexcept
{
	return open_handle<LmdbDb>([] { return new LmdbDb; }, open);
}

// A staged database: made at a temporary name that only this handle
// knows, opened without a lock file and without syncs, and synced once,
// when it is published.  The name may hold a database meanwhile, which
// db_publish replaces with DB_PUBLISH_REPLACE and otherwise leaves.
void open_staged_into(LmdbDb &h, const char *path, mode_t file_mode)
{
	if (int err = locate_file(path, O_CREAT, h.place))
		refuse_open(err);
	if (int err = create_staging(h.place, file_mode, h.staged_name))
		refuse_open(err);
	h.staged = true;
	std::string path_of_stage = h.place.path.substr(0, h.place.path.size() - h.place.name.size()) + h.staged_name;
	h.fd = openat(h.place.dir, h.staged_name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
	if (h.fd < 0)
		refuse_open(errno);
	OpenedFile staged{h.fd, {}, true};
	if (fstat(h.fd, &staged.st) != 0)
		refuse_open(errno);
	if (int err = acquire_env(h.place, path_of_stage, staged, MDB_NOLOCK | MDB_NOSYNC, h.busy, h.env))
		refuse_open(err);
	h.tree.emplace(h.env->dbi, h.env->max_key);
}

// The status of the database a publication replaces: 0, ENOENT for no
// file at the name, EINVAL for one that is not an LMDB data file of one
// name, or the errno of opening it.  A store already under way through one of its handles ends
// in it; one that begins after the rename fails with ESTALE
// (lmdb_group.cpp).
int replaced_file(const FileLocation &loc, struct stat &st) noexcept
{
	int fd = openat(loc.dir, loc.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
	if (fd < 0)
		return errno;
	int err = fstat(fd, &st) != 0 ? errno : check_database_file(st);
	if (err == 0 && check_header(fd) == EINVAL)
		err = EINVAL;
	close(fd);
	return err;
}

// Gives the staged file the name: without replacing anything, or with
// DB_PUBLISH_REPLACE in place of the database there, looking again when
// another process created or replaced it meanwhile.
int give_name(LmdbDb &h, bool replacing) noexcept
{
	const FileLocation &loc = h.place;
	struct stat staged;
	if (fstatat(loc.dir, h.staged_name.c_str(), &staged, AT_SYMLINK_NOFOLLOW) != 0)
		return errno;
	for (int looks = 0; looks < lmdb_tuning::most_open_looks; looks++) {
		struct stat old;
		int err = replacing ? replaced_file(loc, old) : ENOENT;
		if (err == ENOENT)
			err = publish_file(loc, h.staged_name, staged, nullptr);
		else if (err == 0)
			err = publish_file(loc, h.staged_name, staged, &old);
		else
			return err;
		if (!(replacing && (err == EEXIST || err == EAGAIN)))
			return err;
	}
	return EAGAIN;
}

}  // namespace

DB *LmdbDb::open(const char *path, int open_flags, mode_t file_mode) noexcept
{
	if (path == nullptr) {
		errno = EINVAL;
		return nullptr;
	}
	return new_handle([&](LmdbDb &h) { open_into(h, path, open_flags, file_mode); });
}

DB *LmdbDb::open_staged(const char *path, mode_t file_mode) noexcept
{
	if (path == nullptr) {
		errno = EINVAL;
		return nullptr;
	}
	return new_handle([&](LmdbDb &h) { open_staged_into(h, path, file_mode); });
}

// Commits what the handle holds, syncs it, and gives it the name, with
// its lock file made ready; the staged file goes either way, and the
// handle with it.  The kit has checked that the handle is staged and
// usable.
int LmdbDb::publish(LmdbDb *h, unsigned int flags) noexcept
{
	end_walk(*h);
	int err = 0;
	if (h->group.open())
		err = end_group(*h);
	if (err == 0 && mdb_env_sync(h->env->env, 1) != 0)
		err = EIO;
	if (err == 0) {
		close_file(*h);
		err = give_name(*h, (flags & DB_PUBLISH_REPLACE) != 0);
		if (err == 0) {
			h->staged = false;
			err = sync_directory(h->place.dir);
		}
	}
	free_handle(h);
	return err;
}
