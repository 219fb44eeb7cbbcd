// SPDX-License-Identifier: MIT
// The LMDB environments of this process: one for each database file, kept
// while any handle has it open, shared by all of them.  LMDB's locks are
// POSIX record locks, which a process loses on every file it closes a
// descriptor of: a second environment on the same file would close its
// descriptors and take the first one's locks away, so there is never one.
//
// The map.  A call hands out the bytes it found in place, and they must
// stay put until the handle's next call, whatever another handle of the
// process does meanwhile.  LMDB maps the file once, and makes its map
// anew, at another address, only to grow it: so the map is reserved at
// once at the largest size a database may reach, most_map_bytes, and
// never grows (a fixed map), where the process has that address space.
// A map takes address space, not memory: without MDB_WRITEMAP LMDB does
// not grow the file to it, and a page of the file takes memory only once
// it is read.  No process grows a database past most_map_bytes, with a
// fixed map or not, so that no fixed map ever meets a file larger than
// itself.  A process without the address space (32 bits, a limit on it,
// too many databases open, NDBM_LMDB_MAP_BYTES set) gets a growing map,
// made anew at each growth, and hands out its bytes through a view
// (below); so does a file already larger than most_map_bytes.
//
// Calls and growth of a growing map.  LMDB makes the map anew to grow it,
// and no thread may be inside LMDB meanwhile.  A call marks its handle's
// CallMark busy for as long as it uses a transaction or a cursor
// (EnvCall); grow_map raises growing, so that no call goes in meanwhile,
// waits until every mark of the environment's handles is idle, makes the
// map anew and lowers growing.  The marks are plain stores: a call stores
// its mark and then reads growing, with only the compiler kept from
// reordering the two, and the grower, between raising growing and
// reading the marks, makes every thread of the process pass a full
// memory barrier (membarrier(2)), so that either the grower sees the mark
// or the call sees growing.  Where the kernel offers no such barrier, a
// call fences its mark itself (GrowthBarrier).  A fixed map never grows:
// its calls mark themselves all the same, and a transaction that meets
// its end fails.
//
// Spares.  A read transaction holds a reader slot of the lock file from
// its begin to its end; one reset and renewed keeps it, and renewing
// takes no lock, where a begin takes LMDB's reader mutex, which every
// process's readers share (beside seven other processes doing the same,
// a begin and end cost a microsecond or more).  A handle gives its
// transaction up reset, to the spares of its environment, and its next
// read, or another handle's, renews one from there: the process holds,
// besides a slot for each handle that holds a snapshot, up to
// spare_reads for each database it has open, however many handles it
// has.  The spares are swapped in and out with atomic exchanges.
//
// Read transactions may be active while the map grows: a handle keeps
// the one it last read through between calls (lmdb_handle.h).  LMDB asks for
// none to be active while its map is made anew, since a transaction's
// pages move with it; a read transaction of LMDB 0.9 holds no pointer
// into the map between calls but through its cursors (it keeps copies of
// the meta page's roots and finds every page from the map's current
// address), so a handle drops its cursor when map_epoch has moved since
// it placed it, and reads on through the same transaction.  A write
// transaction lives across calls only for a group, which holds the
// writer lock, so that no other handle then needs the map to grow.
//
// The view.  A growing map moves, so the library maps the data file of
// one again itself, read-only: the view, which holds the same bytes at
// the same offsets as LMDB's map, and a call hands out the view's bytes
// in place of the map's.  A view stays mapped until the environment
// closes; each growth maps a new one of the new size, and since every
// growth at least doubles the map the views together take less than
// twice the address space of the last.  Where there is no view (LMDB's
// map not found, or no address space left for it), calls copy what they
// hand out.  With a fixed map, the view is LMDB's map itself.
//
// Stale readers.  A reader slot left by a process that died inside a
// read holds every page freed after its snapshot from reuse, so that
// every commit after it grows the file.  A write clears such slots
// (clear_stale_readers) at the first write of the environment and
// whenever the file's last page has passed the one it had when the
// environment last looked: one commit after a reader died, at most, and
// not at every store, since each look asks the kernel about every other
// process in the table of readers.  A read that finds the table full
// clears them too.
//
// Lock files.  A new environment makes its lock file ready under the
// table's lock (lmdb_lock_file.h), which lists the lock files the
// process's environments hold, so that none is opened and closed anew
// beside an environment that holds it; each environment keeps this
// library's descriptor of its lock file, with its data file's mark,
// until LMDB's environment has closed.
//
// Lock order: a handle's writer lock (lmdb_locks.h), then a call's mark,
// then the table's lock, then a lock file's setup lock or an
// environment's grow_lock.
//
// After fork() the child finds none of the environments it inherited,
// which are the parent's, never touched or closed there: they stay in the
// table, with the transactions and cursors of the handles closed there,
// so that nothing of them is lost memory.
#pragma once

#include "lmdb_lock_file.h"
#include "lmdb_tuning.h"

#include "../kit/thread_safety.h"

#include <lmdb.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

// Busy while a call of its handle uses LMDB.
using CallMark = std::atomic<bool>;

// How a growth makes every thread of the process pass a memory barrier:
// membarrier(2) to every thread of the system, which waits for a grace
// period of the kernel (tens of milliseconds, at each of the rare
// growths); where the kernel offers only the expedited barrier to the
// threads of the process, that one, registered once in each fork
// generation (which takes as long, at the first open of a process with
// threads); or, with neither, none: each call then fences its mark
// itself, a few nanoseconds.
enum class GrowthBarrier { global, private_expedited, none };

struct SharedEnv {
	MDB_env *env = nullptr;
	MDB_dbi dbi = 0;
	dev_t dev = 0;
	ino_t ino = 0;
	bool writable = false;  // opened without MDB_RDONLY
	size_t max_key = 0;
	int handles = 0;          // under the table's lock
	unsigned generation = 0;  // the fork generation that opened it
	std::atomic<bool> growing{false};
	GrowthBarrier barrier = GrowthBarrier::none;
	// Held while the map grows; guards marks.
	PthreadMutex grow_lock;
	std::vector<const CallMark *> marks GUARDED_BY(grow_lock);  // of the handles on it
	bool fixed_map = false;                                     // reserved at most_map_bytes: it never grows
	// Changed only while growing: LMDB's map, the view of it (null: none;
	// the map itself when fixed) and how often the map was made anew.
	const char *map = nullptr;
	const char *view = nullptr;
	size_t map_bytes = 0;
	size_t page_bytes = 0;  // of the file's pages, once there is a view
	unsigned map_epoch = 0;
	struct Mapping {
		void *at;
		size_t bytes;
	};
	std::vector<Mapping> views;  // every view this library mapped, the current one last
	// The file's last page when a write last looked for stale readers.
	std::atomic<uint64_t> last_page_looked{0};
	std::array<std::atomic<MDB_txn *>, lmdb_tuning::spare_reads> spares{};
	// Transactions and cursors of handles closed in a child of fork(),
	// never ended.
	std::vector<MDB_txn *> inherited;
	std::vector<MDB_cursor *> inherited_cursors;
	LockFile lock;  // this library's descriptor of the lock file, with the mark
};

// A read transaction of env: a spare renewed, or one begun.  Returns an
// LMDB result code: MDB_READERS_FULL when no reader slot is free.  The
// caller is inside an EnvCall.
int take_read(SharedEnv &env, MDB_txn *&txn) noexcept;
// Resets txn and keeps it among the spares, or ends it when they are full.
void give_read(SharedEnv &env, MDB_txn *txn) noexcept;

// Keeps a transaction or cursor of a handle closed in a child of fork().
void keep_inherited(SharedEnv &env, MDB_txn *txn) noexcept;
void keep_inherited(SharedEnv &env, MDB_cursor *cursor) noexcept;

// Where bytes read from LMDB's map lie in the view, which holds them until
// the environment closes; null for bytes outside the map (a group's own
// pages, a cursor's buffer) or when there is no view: those must be
// copied.  The caller is inside an EnvCall.
inline const char *stable_bytes(const SharedEnv &env, const char *bytes, size_t size) noexcept
{
	uintptr_t offset = reinterpret_cast<uintptr_t>(bytes) - reinterpret_cast<uintptr_t>(env.map);
	if (env.view == nullptr || offset >= env.map_bytes || size > env.map_bytes - offset)
		return nullptr;
	return env.view + offset;
}

// Where a meta page (pages 0 and 1) holds the number of the transaction
// that wrote it.
constexpr size_t meta_txnid_at = 144;

// LMDB's last committed transaction: the larger number of the two meta
// pages, read in the view as LMDB reads them in its map (every commit
// writes its meta page before it returns), or from LMDB where there is no
// view.  The caller is inside an EnvCall.
inline uint64_t last_commit(const SharedEnv &env) noexcept
{
	if (env.view == nullptr) {
		MDB_envinfo info;
		return mdb_env_info(env.env, &info) == 0 ? info.me_last_txnid : ~uint64_t{0};
	}
	auto txnid = [&](size_t page) {
		return __atomic_load_n(
			reinterpret_cast<const uint64_t *>(env.view + page * env.page_bytes + meta_txnid_at),
			__ATOMIC_ACQUIRE);
	};
	uint64_t first = txnid(0), second = txnid(1);
	return first > second ? first : second;
}

// Whether bytes lie in a view, the current one or an earlier one: bytes
// a call may have handed out.
bool in_a_view(const SharedEnv &env, const char *bytes, size_t size) noexcept;

// The database file a handle holds open: its descriptor, its status, and
// whether it was opened for writing.
struct OpenedFile {
	int fd;
	struct stat st;
	bool for_writing;
};

// The environment of the database file at path, which a handle holds
// open, with the handle's mark: the process's, or a new one opened with
// LMDB's flags extra besides this engine's, beside the lock file of loc
// (lmdb_lock_file.h; none with MDB_NOLOCK); writable unless the process
// may not write the file.  Returns 0, an errno, or MDB_READERS_FULL when
// no reader slot is free for a new environment's first read; EAGAIN when
// loc's name no longer names the handle's file.
int acquire_env(const FileLocation &loc, const std::string &path, const OpenedFile &file, unsigned extra,
	const CallMark &mark, SharedEnv *&out) noexcept;
// The same for a descriptor alone, its status read from it.
int acquire_env(const FileLocation &loc, const std::string &path, int fd, unsigned extra, const CallMark &mark,
	SharedEnv *&out) noexcept;
// Gives the file staged in loc's directory (published: its status) the
// name of loc's database: without replacing anything (EEXIST when the
// name is taken), or in place of replaced, which the name must still
// name (EAGAIN when not), the setup lock of the lock file at the name
// held across the rename, so that the new file's openers wait for it.
// Then makes the lock file ready for the new file, replacing one that
// users of the file it replaced hold.  Returns 0 or an errno.
int publish_file(const FileLocation &loc, const std::string &staged, const struct stat &published,
	const struct stat *replaced) noexcept;
// Lets go of a handle's share; the last one closes the environment.
void release_env(SharedEnv *env, const CallMark &mark) noexcept;
// Forgets the mark of a handle that goes and leaves its share, and the
// environment, open for good.
void drop_mark(SharedEnv &env, const CallMark &mark) noexcept;

// Grows a growing map so that the file's pages and their growth fit,
// after a transaction met MDB_MAP_FULL (full) or MDB_MAP_RESIZED; the
// caller is in no EnvCall.  Returns an LMDB result code: MDB_MAP_FULL
// once the map is at most_map_bytes, or fixed, and full; MDB_MAP_RESIZED
// for a fixed map that another program's writer grew the file past.
int grow_map(SharedEnv &env, bool full) noexcept;

// Marks close-on-exec the descriptor LMDB opened the data file with,
// which LMDB 0.9.24 opens without it (its lock file and its descriptor
// for the meta pages it opens with O_CLOEXEC), so that no program the
// caller runs inherits it.  Called right after mdb_env_open: an exec in
// another thread between the two inherits the descriptor, a window no
// call of LMDB's closes (see ndbm(3)).  Returns an LMDB result code.
int close_data_file_on_exec(MDB_env *env) noexcept;

// The size of a growing map for a file of file_bytes: room for it to
// grow fourfold, 1 GiB at least, or NDBM_LMDB_MAP_BYTES from the
// environment (64 KiB at least), and most_map_bytes at most but for a
// file already larger.
size_t map_size_for(uint64_t file_bytes) noexcept;

// Makes every stale reader slot free again: those of processes that
// ended inside a read transaction, which would hold their snapshot's
// pages from reuse for ever.
void clear_stale_readers(SharedEnv &env) noexcept;
// The same when the file's last page has passed the one it had when the
// environment last looked, or it never looked: what a write does before
// it begins, holding the writer lock.
void clear_stale_readers_after_growth(SharedEnv &env) noexcept;

// Waits for the growth of the map under way to end.
void wait_for_growth(SharedEnv &env) noexcept;

// A call's use of LMDB, its mark busy for the scope, once no growth is
// under way.
class EnvCall {
public:
	EnvCall(SharedEnv &env, CallMark &mark) noexcept : mark_(mark)
	{
		for (;;) {
			mark.store(true, std::memory_order_relaxed);
			if (env.barrier == GrowthBarrier::none)
				std::atomic_thread_fence(std::memory_order_seq_cst);
			else
				std::atomic_signal_fence(std::memory_order_seq_cst);
			if (!env.growing.load(std::memory_order_acquire))
				return;
			mark.store(false, std::memory_order_release);
			wait_for_growth(env);
		}
	}
	~EnvCall() { mark_.store(false, std::memory_order_release); }
	EnvCall(const EnvCall &) = delete;
	EnvCall &operator=(const EnvCall &) = delete;

private:
	CallMark &mark_;
};
