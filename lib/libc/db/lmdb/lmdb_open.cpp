// SPDX-License-Identifier: MIT
// Opening a handle.  A new database is made whole at a temporary name and
// renamed into place without replacing anything (lmdb_file.cpp), so that
// no opener ever finds half of one.  An existing file is opened only
// when it is a sound LMDB data file (its meta pages checked against its
// size, and all of it when another user may have written it or it is
// small: lmdb_verify.cpp) of one name, beside
// no lock file of another kind, and carries
// this library's mark; the handle's presence lock is taken before LMDB
// opens it, and the name is then checked to name the same file still,
// since db_compact may have put a new file in its place meanwhile.
#include "lmdb_db.h"

#include "lmdb_engine.h"
#include "lmdb_locks.h"

#include <cerrno>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// How often an open looks at the name again after another process
// created or replaced its file first.
constexpr int most_looks = 8;

struct OpenError {
	int err;
};

[[noreturn]] void refuse(int err)
{
	throw OpenError{err};
}

bool same_file(const struct stat &a, const struct stat &b) noexcept
{
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// LMDB opens or makes the lock file by its name: a link there would make
// it write another file, a directory or FIFO would leave it stuck.
void check_lock_file(const FileLocation &loc)
{
	struct stat st;
	if (fstatat(loc.dir, (loc.name + "-lock").c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
		return;
	if (!S_ISREG(st.st_mode) || st.st_nlink > 1)
		refuse(EINVAL);
}

// The records of a file opened by LMDB are this library's: the main
// database has no flags of another layout, and the mark is there.
void check_mark(LmdbDb &h)
{
	int rc = with_read(h, false, nullptr, [&](MDB_txn *txn) {
		unsigned flags = 0;
		int status = mdb_dbi_flags(txn, h.env->dbi, &flags);
		if (status != 0)
			return status;
		if (flags != 0)
			return MDB_INCOMPATIBLE;
		MDB_val k{mark_key.size(), const_cast<char *>(mark_key.data())}, v;
		status = mdb_get(txn, h.env->dbi, &k, &v);
		if (status == 0 && std::string_view(static_cast<const char *>(v.mv_data), v.mv_size) != mark_value)
			return MDB_INCOMPATIBLE;
		return status;
	});
	if (rc == MDB_NOTFOUND || rc == MDB_INCOMPATIBLE)
		refuse(EINVAL);
	if (rc != 0)
		refuse(errno_of_lmdb(rc));
}

struct Request {
	bool writable, create, exclusive, truncate;
};

// Opens the file at the handle's place, with its presence lock and the
// process's environment; false when the name must be looked at again.
bool open_file(LmdbDb &h, const Request &req, mode_t file_mode, bool &created)
{
	const FileLocation &loc = h.place;
	int fd = openat(loc.dir, loc.name.c_str(),
		(req.writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
	if (fd < 0) {
		if (errno != ENOENT || !req.create)
			refuse(errno);
		int err = create_database(loc, file_mode);
		if (err != 0 && err != EEXIST)
			refuse(err);
		created = err == 0;
		return false;
	}
	h.fd = fd;
	if (req.exclusive && !created)
		refuse(EEXIST);
	struct stat st, named;
	if (fstat(fd, &st) != 0)
		refuse(errno);
	if (int err = check_database_file(st))
		refuse(err);
	check_lock_file(loc);
	if (int err = check_header(fd))
		refuse(err);
	if (int err = check_at_open(fd, st, h.wait_ms))
		refuse(err);
	if (int err = take_presence(fd, h.wait_ms))
		refuse(err);
	if (fstatat(loc.dir, loc.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(st, named))
		return false;
	int err = acquire_env(loc.path, fd, file_mode, 0, h.busy, h.env);
	if (err == EAGAIN)
		return false;
	if (err != 0)
		refuse(err);
	if (req.writable && !h.env->writable)
		refuse(EACCES);
	return true;
}

void close_file(LmdbDb &h) noexcept
{
	if (h.env != nullptr) {
		if (h.read != nullptr)
			mdb_txn_abort(h.read);
		h.read = nullptr;
		h.read_active = false;
		release_env(h.env, h.busy);
		h.env = nullptr;
	}
	if (h.fd >= 0)
		close(h.fd);
	h.fd = -1;
}

void open_into(LmdbDb &h, const char *path, int open_flags, mode_t file_mode)
{
	int access = open_flags & O_ACCMODE;
	if (access != O_RDONLY && access != O_WRONLY && access != O_RDWR)
		refuse(EINVAL);
	Request req{access != O_RDONLY, (open_flags & O_CREAT) != 0,
		(open_flags & O_CREAT) != 0 && (open_flags & O_EXCL) != 0, (open_flags & O_TRUNC) != 0};
	if (req.truncate && !req.writable)
		refuse(EINVAL);
	if (open_flags & O_NONBLOCK)
		h.wait_ms = 0;
	if (int err = locate_file(path, open_flags, h.place))
		refuse(err);
	bool created = false;
	for (int looks = 0;; looks++) {
		if (looks == most_looks)
			refuse(EAGAIN);
		if (open_file(h, req, file_mode, created))
			break;
		close_file(h);
	}
	h.readonly = !req.writable;
	h.tree.emplace(h.env->dbi, h.env->max_key);
	check_mark(h);
	// An open with O_TRUNC returns with the records gone for good, as
	// one that creates returns with the database there for good.
	if (req.truncate) {
		int rc = write_change(h, Change{Change::clear, {}, {}, false});
		if (rc == 0)
			rc = mdb_env_sync(h.env->env, 1);
		if (rc != 0)
			refuse(errno_of_lmdb(rc));
		h.synced = true;
	}
}

template <class Open>
DB *new_handle(Open &&open) noexcept
{
	register_fork_watch();
	LmdbDb *h = new (std::nothrow) LmdbDb;
	if (h == nullptr) {
		errno = ENOMEM;
		return nullptr;
	}
	h->generation = process_generation();
	int err = 0;
	try {
		open(*h);
		lmdb_fill_slots(*h);
		return &h->db;
	} catch (const OpenError &e) {
		err = e.err;
	} catch (const std::bad_alloc &) {
		err = ENOMEM;
	} catch (...) {
		err = EIO;
	}
	lmdb_free(h);
	errno = err;
	return nullptr;
}

// A staged database: made at a temporary name that only this handle
// knows, opened without a lock file and without syncs, and synced once,
// when it is published.
void open_staged_into(LmdbDb &h, const char *path, mode_t file_mode)
{
	if (int err = locate_file(path, O_CREAT, h.place))
		refuse(err);
	struct stat st;
	if (fstatat(h.place.dir, h.place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
		refuse(EEXIST);
	if (int err = create_staging(h.place, file_mode, h.staged_name))
		refuse(err);
	h.staged = true;
	std::string path_of_stage = h.place.path.substr(0, h.place.path.size() - h.place.name.size()) + h.staged_name;
	h.fd = openat(h.place.dir, h.staged_name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
	if (h.fd < 0)
		refuse(errno);
	if (int err = acquire_env(path_of_stage, h.fd, file_mode, MDB_NOLOCK | MDB_NOSYNC, h.busy, h.env))
		refuse(err);
	h.tree.emplace(h.env->dbi, h.env->max_key);
}

}  // namespace

DB *lmdb_open(const char *path, int open_flags, mode_t file_mode) noexcept
{
	if (path == nullptr) {
		errno = EINVAL;
		return nullptr;
	}
	return new_handle([&](LmdbDb &h) { open_into(h, path, open_flags, file_mode); });
}

DB *lmdb_open_staged(const char *path, mode_t file_mode) noexcept
{
	if (path == nullptr) {
		errno = EINVAL;
		return nullptr;
	}
	return new_handle([&](LmdbDb &h) { open_staged_into(h, path, file_mode); });
}

// Commits what the handle holds, syncs it, and gives it the name, which
// must still name nothing; the staged file goes either way, and the
// handle with it.
int lmdb_publish(DB *db) noexcept
{
	LmdbDb *h = &lmdb_db(db);
	if (int err = stale(*h)) {
		lmdb_free(h);
		errno = err;
		return -1;
	}
	// A handle that is not staged stays open, as the caller has it.
	if (!h->staged)
		return fail_call(*h, EINVAL);
	end_walk(*h);
	int err = 0;
	if (h->group.open())
		err = end_group(*h);
	if (err == 0 && mdb_env_sync(h->env->env, 1) != 0)
		err = EIO;
	if (err == 0) {
		close_file(*h);
		err = rename_without_replacing(h->place.dir, h->staged_name, h->place.name);
		if (err == 0) {
			h->staged = false;
			err = sync_directory(h->place.dir);
		}
	}
	lmdb_free(h);
	if (err == 0)
		return 0;
	errno = err;
	return -1;
}

const db_engine lmdb_engine = {"lmdb", lmdb_open, lmdb_close, lmdb_begin, lmdb_commit, lmdb_rollback,
	lmdb_set_wait, lmdb_compact, lmdb_check, lmdb_info, lmdb_seek, lmdb_open_staged, lmdb_publish, nullptr};
