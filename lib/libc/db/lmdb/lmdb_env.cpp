// SPDX-License-Identifier: MIT
#include "lmdb_env.h"

#include "../kit/engine_kit.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <unistd.h>
#include <vector>

namespace {

// Reader slots in the lock file, one per handle open on the database in
// any process: a slot is 64 bytes of it.
constexpr unsigned most_readers = 4094;
constexpr size_t default_least_map = size_t{1} << 30;
constexpr size_t smallest_map = size_t{1} << 16;

// The least map, NDBM_LMDB_MAP_BYTES when it is set: a process short of
// address space, or a test of growth, takes less.
size_t least_map() noexcept
{
	const char *value = std::getenv("NDBM_LMDB_MAP_BYTES");
	if (value == nullptr || *value == '\0')
		return default_least_map;
	unsigned long long bytes = std::strtoull(value, nullptr, 0);
	return std::max<size_t>(smallest_map, static_cast<size_t>(bytes));
}

pthread_mutex_t table_lock = PTHREAD_MUTEX_INITIALIZER;
// Under table_lock.  Entries of an earlier fork generation are the
// parent's: kept, never used or closed, so that they stay reachable.
std::vector<SharedEnv *> *table = nullptr;

// The child forgets a lock some thread of the parent held.
void forget_in_child() noexcept
{
	pthread_mutex_init(&table_lock, nullptr);
}

void watch_forks_once() noexcept
{
	static std::once_flag registered;
	std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, forget_in_child); });
}

int errno_of_open(int rc) noexcept
{
	if (rc > 0)
		return rc;
	switch (rc) {
	case MDB_INVALID:
	case MDB_VERSION_MISMATCH:
	case MDB_INCOMPATIBLE:
		return EINVAL;
	default:
		return EIO;
	}
}

// The lock file LMDB makes when there is none takes the permissions of
// the data file, so that whoever may open the one may open the other; a
// database being created takes those it is created with.
mode_t lock_file_mode(const struct stat &data_file, mode_t file_mode) noexcept
{
	mode_t mode = data_file.st_mode & 0666;
	return mode != 0 ? mode : file_mode & 0666;
}

int open_env(const std::string &path, int fd, mode_t file_mode, unsigned extra, SharedEnv &shared) noexcept
{
	struct stat st;
	if (fstat(fd, &st) != 0)
		return errno;
	shared.writable = faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
	int rc = mdb_env_create(&shared.env);
	if (rc != 0)
		return errno_of_open(rc);
	unsigned flags = MDB_NOSUBDIR | MDB_NOTLS | MDB_NOMETASYNC | extra | (shared.writable ? 0 : MDB_RDONLY);
	rc = mdb_env_set_maxreaders(shared.env, most_readers);
	if (rc == 0)
		rc = mdb_env_set_mapsize(shared.env, map_size_for(static_cast<uint64_t>(st.st_size)));
	if (rc == 0)
		rc = mdb_env_open(shared.env, path.c_str(), flags, lock_file_mode(st, file_mode));
	int env_fd = -1;
	struct stat opened;
	if (rc == 0 && (rc = mdb_env_get_fd(shared.env, &env_fd)) == 0 &&
	    (fstat(env_fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino))
		rc = EAGAIN;  // the name was given to another file meanwhile
	MDB_txn *txn = nullptr;
	if (rc == 0)
		rc = mdb_txn_begin(shared.env, nullptr, MDB_RDONLY, &txn);
	if (rc == 0) {
		rc = mdb_dbi_open(txn, nullptr, 0, &shared.dbi);
		mdb_txn_abort(txn);
	}
	if (rc != 0) {
		mdb_env_close(shared.env);
		shared.env = nullptr;
		return errno_of_open(rc);
	}
	shared.dev = st.st_dev;
	shared.ino = st.st_ino;
	shared.max_key = static_cast<size_t>(mdb_env_get_maxkeysize(shared.env));
	pthread_rwlockattr_t attr;
	pthread_rwlockattr_init(&attr);
	pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
	pthread_rwlock_init(&shared.remap, &attr);
	pthread_rwlockattr_destroy(&attr);
	return 0;
}

}  // namespace

size_t map_size_for(uint64_t file_bytes) noexcept
{
	size_t size = least_map();
	while (size / 4 < file_bytes && size < (size_t{1} << 46))
		size *= 2;
	return size;
}

int acquire_env(const std::string &path, int fd, mode_t file_mode, unsigned extra, SharedEnv *&out) noexcept
{
	watch_forks_once();
	struct stat st;
	if (fstat(fd, &st) != 0)
		return errno;
	pthread_mutex_lock(&table_lock);
	int err = 0;
	try {
		if (table == nullptr)
			table = new std::vector<SharedEnv *>;
		out = nullptr;
		for (SharedEnv *e : *table)
			if (e->dev == st.st_dev && e->ino == st.st_ino && e->generation == process_generation())
				out = e;
		if (out == nullptr) {
			auto *fresh = new SharedEnv;
			fresh->generation = process_generation();
			err = open_env(path, fd, file_mode, extra, *fresh);
			if (err == 0) {
				table->push_back(fresh);
				out = fresh;
			} else {
				delete fresh;
			}
		}
		if (out != nullptr)
			out->handles++;
	} catch (const std::bad_alloc &) {
		err = ENOMEM;
	}
	pthread_mutex_unlock(&table_lock);
	return err;
}

void release_env(SharedEnv *env) noexcept
{
	pthread_mutex_lock(&table_lock);
	bool last = --env->handles == 0;
	if (last && table != nullptr)
		std::erase(*table, env);
	pthread_mutex_unlock(&table_lock);
	if (!last)
		return;
	mdb_env_close(env->env);
	pthread_rwlock_destroy(&env->remap);
	delete env;
}

int grow_map(SharedEnv &env, bool full) noexcept
{
	pthread_rwlock_wrlock(&env.remap);
	MDB_envinfo info;
	int rc = mdb_env_info(env.env, &info);
	int fd = -1;
	struct stat st;
	if (rc == 0)
		rc = mdb_env_get_fd(env.env, &fd);
	if (rc == 0 && fstat(fd, &st) != 0)
		rc = errno;
	if (rc == 0) {
		size_t size = std::max(map_size_for(static_cast<uint64_t>(st.st_size)), info.me_mapsize);
		if (full)
			size = std::max(size, info.me_mapsize * 2);
		rc = mdb_env_set_mapsize(env.env, size);
	}
	pthread_rwlock_unlock(&env.remap);
	return rc;
}

void clear_stale_readers(SharedEnv &env) noexcept
{
	int dead = 0;
	mdb_reader_check(env.env, &dead);
}

void keep_inherited(SharedEnv &env, MDB_txn *txn) noexcept
{
	if (txn == nullptr)
		return;
	try {
		env.inherited.push_back(txn);
	} catch (...) {
	}
}
