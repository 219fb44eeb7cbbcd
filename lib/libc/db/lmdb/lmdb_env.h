// SPDX-License-Identifier: MIT
// The LMDB environments of this process: one for each database file, kept
// while any handle has it open, shared by all of them.  LMDB's locks are
// POSIX record locks, which a process loses on every file it closes a
// descriptor of: a second environment on the same file would close its
// descriptors and take the first one's locks away, so there is never one.
//
// Lock order: a handle's writer lock (lmdb_locks.h), then an
// environment's remap lock, then the table's lock.  Every call that uses
// a transaction or a cursor holds remap shared while it does; growing the
// map holds it exclusively, so that no call is inside LMDB meanwhile.
// Read transactions may be active then: a handle keeps the one it last
// read through between calls (lmdb_db.h).  LMDB asks for none to be
// active while its map is made anew, since a transaction's pages move
// with it; a read transaction of LMDB 0.9 holds no pointer into the map
// between calls but through its cursors (it keeps copies of the meta
// page's roots and finds every page from the map's current address), so
// a handle drops its cursor when map_epoch has moved since it placed it,
// and reads through the same transaction.  A write transaction lives
// across calls only for a group, which holds the writer lock, so that no
// other handle then needs the map to grow.
//
// The bytes a call hands out must stay put until the handle's next call,
// whatever another handle of the process does meanwhile; LMDB's own map
// moves when it grows.  So the library maps the data file again itself,
// read-only: the view, which holds the same bytes at the same offsets as
// LMDB's map, and a call hands out the view's bytes in place of the
// map's.  A view stays mapped until the environment closes; each growth
// maps a new one of the new size, and since every growth at least
// doubles the map the views together take less than twice the address
// space of the last.  Where there is no view (LMDB's map not found, or no
// address space left for it), calls copy what they hand out.
//
// After fork() the child finds none of the environments it inherited,
// which are the parent's, never touched or closed there: they stay in the
// table, with the transactions and cursors of the handles closed there,
// so that nothing of them is lost memory.
#pragma once

#include <lmdb.h>

#include <cstdint>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

struct SharedEnv {
	MDB_env *env = nullptr;
	MDB_dbi dbi = 0;
	dev_t dev = 0;
	ino_t ino = 0;
	bool writable = false;  // opened without MDB_RDONLY
	size_t max_key = 0;
	int handles = 0;        // under the table's lock
	unsigned generation = 0;  // the fork generation that opened it
	pthread_rwlock_t remap;
	// Under remap: LMDB's map, the view of it (null: none) and how often
	// the map was made anew.
	const char *map = nullptr;
	const char *view = nullptr;
	size_t map_bytes = 0;
	unsigned map_epoch = 0;
	struct Mapping {
		void *at;
		size_t bytes;
	};
	std::vector<Mapping> views;  // every view made, the current one last
	// Transactions and cursors of handles closed in a child of fork(),
	// never ended.
	std::vector<MDB_txn *> inherited;
	std::vector<MDB_cursor *> inherited_cursors;
};

// Keeps a transaction or cursor of a handle closed in a child of fork().
void keep_inherited(SharedEnv &env, MDB_txn *txn) noexcept;
void keep_inherited(SharedEnv &env, MDB_cursor *cursor) noexcept;

// Where bytes read from LMDB's map lie in the view, which holds them until
// the environment closes; null for bytes outside the map (a group's own
// pages, a cursor's buffer) or when there is no view: those must be
// copied.  The caller holds remap, shared or not.
inline const char *stable_bytes(const SharedEnv &env, const char *bytes, size_t size) noexcept
{
	uintptr_t offset = reinterpret_cast<uintptr_t>(bytes) - reinterpret_cast<uintptr_t>(env.map);
	if (env.view == nullptr || offset >= env.map_bytes || size > env.map_bytes - offset)
		return nullptr;
	return env.view + offset;
}

// Whether bytes lie in a view, the current one or an earlier one.
bool in_a_view(const SharedEnv &env, const char *bytes, size_t size) noexcept;

// The environment of the database file at path, whose descriptor fd a
// handle holds: the process's, or a new one opened with LMDB's flags
// extra besides this engine's; writable unless the process may not write
// the file.  Returns 0 or an errno; EAGAIN when path no longer names
// fd's file.
int acquire_env(const std::string &path, int fd, mode_t file_mode, unsigned extra, SharedEnv *&out) noexcept;
// Lets go of a handle's share; the last one closes the environment.
void release_env(SharedEnv *env) noexcept;

// Grows the map so that the file's pages and their growth fit, after a
// transaction met MDB_MAP_FULL (full) or MDB_MAP_RESIZED; the caller
// holds neither lock of the environment.  Returns an LMDB result code.
int grow_map(SharedEnv &env, bool full) noexcept;

// The map size for a file of file_bytes: room for it to grow fourfold,
// 1 GiB at least, or NDBM_LMDB_MAP_BYTES from the environment (64 KiB at
// least).  The map takes address space, not memory or disk.
size_t map_size_for(uint64_t file_bytes) noexcept;

// Makes every stale reader slot free again: those of processes that
// ended inside a read transaction, which would hold their snapshot's
// pages from reuse for ever.
void clear_stale_readers(SharedEnv &env) noexcept;

class RemapShared {
public:
	explicit RemapShared(SharedEnv &env) noexcept : lock_(&env.remap) { pthread_rwlock_rdlock(lock_); }
	~RemapShared() { pthread_rwlock_unlock(lock_); }
	RemapShared(const RemapShared &) = delete;
	RemapShared &operator=(const RemapShared &) = delete;

private:
	pthread_rwlock_t *lock_;
};
