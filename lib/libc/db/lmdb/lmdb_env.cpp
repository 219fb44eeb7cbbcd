// SPDX-License-Identifier: MIT
#include "lmdb_env.h"

#include "lmdb_keys.h"

#include "../kit/engine_kit.h"
#include "../kit/thread_safety.h"
#include "lmdb_tuning.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/membarrier.h>
#include <mutex>
#include <new>
#include <string_view>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

// NDBM_LMDB_MAP_BYTES, or null when it is not set: a process short of
// address space, or a test of growth, takes a growing map that small.
const char *map_bytes_setting() noexcept
{
	const char *value = std::getenv("NDBM_LMDB_MAP_BYTES");
	return value != nullptr && *value != '\0' ? value : nullptr;
}

// The most a map of this process can take: most_map_bytes, or less where
// that is past what a size can say.
constexpr size_t most_map =
	lmdb_tuning::most_map_bytes < SIZE_MAX / 2 ? static_cast<size_t>(lmdb_tuning::most_map_bytes) : SIZE_MAX / 2;

// The least growing map: NDBM_LMDB_MAP_BYTES when it is set.
size_t least_map() noexcept
{
	const char *value = map_bytes_setting();
	if (value == nullptr)
		return lmdb_tuning::default_least_map;
	unsigned long long bytes = std::strtoull(value, nullptr, 0);
	return std::clamp<size_t>(static_cast<size_t>(bytes), lmdb_tuning::smallest_map, most_map);
}

// Whether a new environment on a file of file_bytes tries a fixed map: a
// process with the address space for one, which did not ask for less.
bool tries_fixed_map(uint64_t file_bytes) noexcept
{
	return sizeof(size_t) >= sizeof(uint64_t) && map_bytes_setting() == nullptr &&
		file_bytes <= lmdb_tuning::most_map_bytes;
}

// Taken before any environment's grow_lock.
PthreadMutex table_lock;
// Entries of an earlier fork generation are the parent's: kept, never
// used or closed, so that they stay reachable.
std::vector<SharedEnv *> *table GUARDED_BY(table_lock) = nullptr;

// The child forgets a lock some thread of the parent held.
void forget_in_child() noexcept
{
	table_lock.reset();
}

void watch_forks_once() noexcept
{
	static std::once_flag registered;
	std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, forget_in_child); });
}

// Finds LMDB's map from a page of it, read through txn: the page that
// holds the mark's value begins with its own number, and lies that many
// pages past the map's start.  Sets the map, its size and the page size,
// and returns that page; null when any of that fails.
const char *find_map(SharedEnv &env, MDB_txn *txn) noexcept
{
	MDB_envinfo info;
	MDB_stat st;
	MDB_val k{mark_key.size(), const_cast<char *>(mark_key.data())}, v;
	if (mdb_env_info(env.env, &info) != 0 || mdb_stat(txn, env.dbi, &st) != 0 || mdb_get(txn, env.dbi, &k, &v) != 0)
		return nullptr;
	auto os_page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
	uintptr_t page = st.ms_psize;
	if (page == 0 || page > os_page || os_page % page != 0)
		return nullptr;  // LMDB's pages need not begin where the process's do
	uintptr_t start = reinterpret_cast<uintptr_t>(v.mv_data) & ~(page - 1);
	uint64_t number;
	std::memcpy(&number, reinterpret_cast<const void *>(start), sizeof number);
	if (number >= info.me_mapsize / page)
		return nullptr;
	uintptr_t map = start - number * page;
	if (map % os_page != 0)
		return nullptr;
	env.map = reinterpret_cast<const char *>(map);
	env.map_bytes = info.me_mapsize;
	env.page_bytes = page;
	return reinterpret_cast<const char *>(start);
}

// Makes the view: a fixed map itself, or a map of the file as large as
// LMDB's, checked to hold the same bytes as LMDB's map at the page found.
// Leaves no view when any of that fails; the view mapped last is kept
// either way.
void map_view(SharedEnv &env, MDB_txn *txn) noexcept
{
	env.view = nullptr;
	const char *page = find_map(env, txn);
	int fd = -1;
	if (page == nullptr || env.fixed_map) {
		env.view = page != nullptr ? env.map : nullptr;
		return;
	}
	if (mdb_env_get_fd(env.env, &fd) != 0)
		return;
	void *view = mmap(nullptr, env.map_bytes, PROT_READ, MAP_SHARED, fd, 0);
	if (view == MAP_FAILED)
		return;
	const char *same_page = static_cast<const char *>(view) + (page - env.map);
	if (std::memcmp(same_page, page, env.page_bytes) != 0) {
		munmap(view, env.map_bytes);
		return;
	}
	try {
		env.views.push_back(SharedEnv::Mapping{view, env.map_bytes});
	} catch (const std::bad_alloc &) {
		munmap(view, env.map_bytes);
		return;
	}
	env.view = static_cast<const char *>(view);
}

GrowthBarrier process_barrier() noexcept REQUIRES(table_lock)
{
	static unsigned generation = ~0u;
	static GrowthBarrier barrier = GrowthBarrier::none;
	if (generation == process_generation())
		return barrier;
	generation = process_generation();
	long offered = syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0);
	if (offered > 0 && (offered & MEMBARRIER_CMD_GLOBAL) != 0)
		barrier = GrowthBarrier::global;
	else if (offered > 0 && (offered & MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0 &&
		syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0) == 0)
		barrier = GrowthBarrier::private_expedited;
	else
		barrier = GrowthBarrier::none;
	return barrier;
}

// Every call that began before returns has its mark stored where this
// thread's next reads see it, and every call that begins after sees what
// this thread stored before.  False when the kernel refused.
bool barrier_of_all_threads(GrowthBarrier barrier) noexcept
{
	std::atomic_thread_fence(std::memory_order_seq_cst);
	switch (barrier) {
	case GrowthBarrier::private_expedited:
		return syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0) == 0;
	case GrowthBarrier::global:
		return syscall(SYS_membarrier, MEMBARRIER_CMD_GLOBAL, 0) == 0;
	case GrowthBarrier::none:
		break;
	}
	return true;
}

void wait_until_idle(const CallMark &mark) noexcept
{
	for (int looks = 0; mark.load(std::memory_order_acquire); looks++) {
		if (looks < 100) {
			sched_yield();
		} else {
			struct timespec pause = {0, 100 * 1000};
			nanosleep(&pause, nullptr);
		}
	}
}

// Keeps calls out of env until the guard goes: every mark is idle, and
// no call goes in.  Failed when the barrier could not be made: no call
// may then be assumed out.
class SCOPED_CAPABILITY Growth {
public:
	explicit Growth(SharedEnv &env) noexcept ACQUIRE(env.grow_lock) : env_(env)
	{
		env.grow_lock.lock();
		env.growing.store(true, std::memory_order_relaxed);
		ok_ = barrier_of_all_threads(env.barrier);
		if (ok_)
			for (const CallMark *mark : env.marks)
				wait_until_idle(*mark);
	}
	~Growth() RELEASE()
	{
		env_.growing.store(false, std::memory_order_release);
		env_.grow_lock.unlock();
	}
	Growth(const Growth &) = delete;
	Growth &operator=(const Growth &) = delete;
	bool ok() const noexcept { return ok_; }

private:
	SharedEnv &env_;
	bool ok_;
};

// Adds a handle's mark to those a growth waits for; may throw.
void add_mark(SharedEnv &env, const CallMark &mark)
{
	MutexLock held(env.grow_lock);
	env.marks.push_back(&mark);
}

void close_env(SharedEnv *env) noexcept
{
	for (std::atomic<MDB_txn *> &spare : env->spares)
		if (MDB_txn *txn = spare.exchange(nullptr))
			mdb_txn_abort(txn);
	mdb_env_close(env->env);
	close_lock_file(env->lock);
	for (const SharedEnv::Mapping &view : env->views)
		munmap(view.at, view.bytes);
	delete env;
}

// What an open of the environment returns: an errno, or
// MDB_READERS_FULL, which the opener waits on.
int errno_of_open(int rc) noexcept
{
	if (rc > 0 || rc == MDB_READERS_FULL)
		return rc;
	switch (rc) {
	case MDB_INVALID:
	case MDB_VERSION_MISMATCH:
	case MDB_INCOMPATIBLE:
	case MDB_NOTFOUND:
		return EINVAL;
	default:
		return EIO;
	}
}

// The records of the file are this library's: the main database has no
// flags of another layout, and the mark is there (MDB_INCOMPATIBLE or
// MDB_NOTFOUND when not).
int check_mark(const SharedEnv &env, MDB_txn *txn) noexcept
{
	unsigned flags = 0;
	int rc = mdb_dbi_flags(txn, env.dbi, &flags);
	if (rc != 0)
		return rc;
	if (flags != 0)
		return MDB_INCOMPATIBLE;
	MDB_val k{mark_key.size(), const_cast<char *>(mark_key.data())}, v;
	rc = mdb_get(txn, env.dbi, &k, &v);
	if (rc == 0 && std::string_view(static_cast<const char *>(v.mv_data), v.mv_size) != mark_value)
		return MDB_INCOMPATIBLE;
	return rc;
}

// The environment's first read: the main database opened, the mark
// checked and the view mapped; the transaction is kept as a spare.
int first_read(SharedEnv &shared) noexcept
{
	MDB_txn *txn = nullptr;
	int rc = mdb_txn_begin(shared.env, nullptr, MDB_RDONLY, &txn);
	if (rc == MDB_READERS_FULL) {
		clear_stale_readers(shared);
		rc = mdb_txn_begin(shared.env, nullptr, MDB_RDONLY, &txn);
	}
	if (rc != 0)
		return rc;
	rc = mdb_dbi_open(txn, nullptr, 0, &shared.dbi);
	if (rc == 0)
		rc = check_mark(shared, txn);
	if (rc == 0)
		map_view(shared, txn);
	if (rc == 0)
		give_read(shared, txn);
	else
		mdb_txn_abort(txn);
	return rc;
}

// The lock files the environments of this process hold.
std::vector<HeldLockFile> held_lock_files() REQUIRES(table_lock)
{
	std::vector<HeldLockFile> held;
	if (table != nullptr)
		for (const SharedEnv *e : *table)
			if (e->generation == process_generation() && e->lock.fd >= 0)
				held.push_back(HeldLockFile{e->lock.dev, e->lock.ino, e->lock.fd, e->dev, e->ino});
	return held;
}

// LMDB's environment on path with a map of map_bytes, left in shared
// either way: 0, or an LMDB result code or errno.
int start_lmdb(const std::string &path, unsigned flags, size_t map_bytes, SharedEnv &shared) noexcept
{
	int rc = mdb_env_create(&shared.env);
	if (rc != 0)
		return rc;
	rc = mdb_env_set_maxreaders(shared.env, lmdb_tuning::most_readers);
	if (rc == 0)
		rc = mdb_env_set_mapsize(shared.env, map_bytes);
	if (rc == 0)
		rc = mdb_env_open(shared.env, path.c_str(), flags, 0600);
	return rc;
}

// LMDB's environment on the data file of file_bytes at path: with a fixed
// map, or, where the process has not the address space for one, a
// growing map.
int open_mapped(const std::string &path, uint64_t file_bytes, unsigned flags, SharedEnv &shared) noexcept
{
	shared.fixed_map = tries_fixed_map(file_bytes);
	if (shared.fixed_map) {
		// mmap(2) fails with ENOMEM past the address space or its limit;
		// valgrind refuses a map that large with EINVAL.
		int rc = start_lmdb(path, flags, most_map, shared);
		if (rc != ENOMEM && rc != EINVAL)
			return rc;
		mdb_env_close(shared.env);
		shared.env = nullptr;
		shared.fixed_map = false;
	}
	return start_lmdb(path, flags, map_size_for(file_bytes), shared);
}

// LMDB's environment on the data file, its lock file made ready first
// (lmdb_lock_file.h) and the setup lock held until LMDB has opened it:
// 0, or an LMDB result code or errno; EAGAIN when the name no longer
// names the data file, or the lock file the one made ready.
int open_lmdb(const FileLocation &loc, const std::string &path, const struct stat &st, unsigned flags,
	SharedEnv &shared) REQUIRES(table_lock)
{
	if (!(flags & MDB_NOLOCK))
		if (int err = take_lock_file(loc, st, held_lock_files(), shared.lock))
			return err;
	int rc = open_mapped(path, static_cast<uint64_t>(st.st_size), flags, shared);
	if (rc == 0)
		rc = close_data_file_on_exec(shared.env);
	int env_fd = -1;
	struct stat opened;
	if (rc == 0 && (rc = mdb_env_get_fd(shared.env, &env_fd)) == 0 &&
		(fstat(env_fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino))
		rc = EAGAIN;  // the name was given to another file meanwhile
	if (rc == 0 && shared.lock.fd >= 0 && !lock_file_named(loc, shared.lock))
		rc = EAGAIN;
	return rc;
}

// Undoes open_lmdb: the environment closed, and the lock file when this
// open made it, before the setup lock goes.
void close_failed_open(const FileLocation &loc, SharedEnv &shared) noexcept
{
	if (shared.env != nullptr)
		mdb_env_close(shared.env);
	shared.env = nullptr;
	remove_made_lock_file(loc, shared.lock);
	end_lock_setup(shared.lock);
	close_lock_file(shared.lock);
}

// May throw std::bad_alloc.
int open_env(const FileLocation &loc, const std::string &path, const OpenedFile &file, unsigned extra,
	SharedEnv &shared) REQUIRES(table_lock)
{
	const struct stat &st = file.st;
	shared.writable = file.for_writing || faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
	unsigned flags = MDB_NOSUBDIR | MDB_NOTLS | MDB_NOMETASYNC | extra | (shared.writable ? 0 : MDB_RDONLY);
	int rc = open_lmdb(loc, path, st, flags, shared);
	if (rc == 0)
		rc = first_read(shared);
	if (rc != 0) {
		close_failed_open(loc, shared);
		return errno_of_open(rc);
	}
	put_lock_file_right(shared.lock, st);
	end_lock_setup(shared.lock);
	shared.dev = st.st_dev;
	shared.ino = st.st_ino;
	shared.max_key = static_cast<size_t>(mdb_env_get_maxkeysize(shared.env));
	shared.barrier = process_barrier();
	return 0;
}

}  // namespace

int close_data_file_on_exec(MDB_env *env) noexcept
{
	int fd = -1;
	if (int rc = mdb_env_get_fd(env, &fd))
		return rc;
	// FD_CLOEXEC is the only flag of a descriptor.
	return fcntl(fd, F_SETFD, FD_CLOEXEC) == 0 ? 0 : errno;
}

size_t map_size_for(uint64_t file_bytes) noexcept
{
	size_t size = least_map();
	while (size / 4 < file_bytes && size < most_map)
		size *= 2;
	return std::min(size, most_map);
}

int acquire_env(const FileLocation &loc, const std::string &path, int fd, unsigned extra, const CallMark &mark,
	SharedEnv *&out) noexcept
{
	OpenedFile file{fd, {}, false};
	if (fstat(fd, &file.st) != 0)
		return errno;
	return acquire_env(loc, path, file, extra, mark, out);
}

int acquire_env(const FileLocation &loc, const std::string &path, const OpenedFile &file, unsigned extra,
	const CallMark &mark, SharedEnv *&out) noexcept
{
	watch_forks_once();
	const struct stat &st = file.st;
	table_lock.lock();
	int err = 0;
	out = nullptr;
	try {
		if (table == nullptr)
			table = new std::vector<SharedEnv *>;
		for (SharedEnv *e : *table)
			if (e->dev == st.st_dev && e->ino == st.st_ino && e->generation == process_generation())
				out = e;
		if (out == nullptr) {
			auto *fresh = new SharedEnv;
			fresh->generation = process_generation();
			err = open_env(loc, path, file, extra, *fresh);
			if (err != 0) {
				delete fresh;
			} else {
				out = fresh;
				table->push_back(fresh);
			}
		}
		if (out != nullptr) {
			add_mark(*out, mark);
			out->handles++;
		}
	} catch (const std::bad_alloc &) {
		err = ENOMEM;
		if (out != nullptr && out->handles == 0) {
			std::erase(*table, out);
			close_env(out);
		}
		out = nullptr;
	}
	table_lock.unlock();
	return err;
}

void drop_mark(SharedEnv &env, const CallMark &mark) noexcept
{
	MutexLock held(env.grow_lock);
	std::erase(env.marks, &mark);
}

// The last share closes the environment under the table's lock: a new
// environment on the same lock file, opened meanwhile, would lose LMDB's
// record locks on it when this one's descriptors close.
void release_env(SharedEnv *env, const CallMark &mark) noexcept
{
	table_lock.lock();
	drop_mark(*env, mark);
	if (--env->handles == 0) {
		if (table != nullptr)
			std::erase(*table, env);
		close_env(env);
	}
	table_lock.unlock();
}

int publish_file(const FileLocation &loc, const std::string &staged, const struct stat &published,
	const struct stat *replaced) noexcept
{
	table_lock.lock();
	int err = 0;
	try {
		std::vector<HeldLockFile> held = held_lock_files();
		LockFile lock;
		if (replaced != nullptr && (err = hold_lock_file(loc, held, lock)) == 0) {
			struct stat named;
			if (fstatat(loc.dir, loc.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
				named.st_dev != replaced->st_dev || named.st_ino != replaced->st_ino)
				err = EAGAIN;
			else if (renameat(loc.dir, staged.c_str(), loc.dir, loc.name.c_str()) != 0)
				err = errno;
		} else if (replaced == nullptr) {
			err = rename_without_replacing(loc.dir, staged, loc.name);
		}
		// The name is the new file's: a lock file that cannot be made
		// ready now is made ready by its first opener.
		if (err == 0)
			take_lock_file(loc, published, held, lock);
		end_lock_setup(lock);
		close_lock_file(lock);
	} catch (const std::bad_alloc &) {
		err = ENOMEM;
	}
	table_lock.unlock();
	return err;
}

int grow_map(SharedEnv &env, bool full) noexcept
{
	if (env.fixed_map)
		return full ? MDB_MAP_FULL : MDB_MAP_RESIZED;
	Growth growth(env);
	if (!growth.ok())
		return EIO;
	MDB_envinfo info;
	MDB_stat pages;
	int rc = mdb_env_info(env.env, &info);
	if (rc == 0)
		rc = mdb_env_stat(env.env, &pages);
	int fd = -1;
	struct stat st;
	if (rc == 0)
		rc = mdb_env_get_fd(env.env, &fd);
	if (rc == 0 && fstat(fd, &st) != 0)
		rc = errno;
	if (rc != 0)
		return rc;
	// The pages of the last commit, which may pass the file's end.
	uint64_t used = (static_cast<uint64_t>(info.me_last_pgno) + 1) * pages.ms_psize;
	// Another thread may have grown it first: a map made anew for nothing
	// would only take address space for a view.
	if (!full && used <= info.me_mapsize)
		return 0;
	size_t size = std::max(map_size_for(std::max(used, static_cast<uint64_t>(st.st_size))), info.me_mapsize);
	if (full && info.me_mapsize >= most_map)
		return MDB_MAP_FULL;
	if (full)
		size = std::max(size, std::min(info.me_mapsize * 2, most_map));
	rc = mdb_env_set_mapsize(env.env, size);
	env.map_epoch++;
	env.view = nullptr;
	MDB_txn *txn = nullptr;
	if (rc == 0 && mdb_txn_begin(env.env, nullptr, MDB_RDONLY, &txn) == 0) {
		map_view(env, txn);
		mdb_txn_abort(txn);
	}
	return rc;
}

void wait_for_growth(SharedEnv &env) noexcept
{
	MutexLock held(env.grow_lock);
}

void clear_stale_readers(SharedEnv &env) noexcept
{
	int dead = 0;
	mdb_reader_check(env.env, &dead);
}

void clear_stale_readers_after_growth(SharedEnv &env) noexcept
{
	MDB_envinfo info;
	if (mdb_env_info(env.env, &info) != 0)
		return;
	uint64_t last_page = static_cast<uint64_t>(info.me_last_pgno) + 1;
	if (last_page <= env.last_page_looked.load(std::memory_order_relaxed))
		return;
	clear_stale_readers(env);
	env.last_page_looked.store(last_page, std::memory_order_relaxed);
}

int take_read(SharedEnv &env, MDB_txn *&txn) noexcept
{
	for (std::atomic<MDB_txn *> &spare : env.spares) {
		if (spare.load(std::memory_order_relaxed) == nullptr)
			continue;
		if ((txn = spare.exchange(nullptr, std::memory_order_acquire)) == nullptr)
			continue;
		int rc = mdb_txn_renew(txn);
		if (rc != 0) {
			mdb_txn_abort(txn);
			txn = nullptr;
		}
		return rc;
	}
	return mdb_txn_begin(env.env, nullptr, MDB_RDONLY, &txn);
}

void give_read(SharedEnv &env, MDB_txn *txn) noexcept
{
	mdb_txn_reset(txn);
	for (std::atomic<MDB_txn *> &spare : env.spares) {
		MDB_txn *empty = nullptr;
		if (spare.load(std::memory_order_relaxed) == nullptr &&
			spare.compare_exchange_strong(empty, txn, std::memory_order_release))
			return;
	}
	mdb_txn_abort(txn);
}

bool in_a_view(const SharedEnv &env, const char *bytes, size_t size) noexcept
{
	auto inside = [&](const void *at, size_t span) {
		uintptr_t offset = reinterpret_cast<uintptr_t>(bytes) - reinterpret_cast<uintptr_t>(at);
		return offset < span && size <= span - offset;
	};
	if (env.view != nullptr && inside(env.view, env.map_bytes))
		return true;
	for (const SharedEnv::Mapping &view : env.views)
		if (inside(view.at, view.bytes))
			return true;
	return false;
}

namespace {

// Without memory to keep it, it is lost: the child never ends it anyway.
template <class T>
void keep(std::vector<T *> &kept, T *it) noexcept
{
	if (it == nullptr)
		return;
	try {
		kept.push_back(it);
	} catch (...) {
	}
}

}  // namespace

void keep_inherited(SharedEnv &env, MDB_txn *txn) noexcept
{
	keep(env.inherited, txn);
}

void keep_inherited(SharedEnv &env, MDB_cursor *cursor) noexcept
{
	keep(env.inherited_cursors, cursor);
}
