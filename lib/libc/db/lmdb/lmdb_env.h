// SPDX-License-Identifier: MIT
// The LMDB environments of this process: one for each database file, kept
// while any handle has it open, shared by all of them.  LMDB's locks are
// POSIX record locks, which a process loses on every file it closes a
// descriptor of: a second environment on the same file would close its
// descriptors and take the first one's locks away, so there is never one.
//
// Lock order: a handle's writer lock (lmdb_locks.h), then an
// environment's remap lock, then the table's lock.  Every call that
// begins or renews a transaction holds remap shared, for as long as the
// transaction is active within the call; growing the map holds it
// exclusively, when no transaction of the process is active: read
// transactions are reset at the end of every call, and a write
// transaction lives across calls only for a group, which holds the
// writer lock, so that no other handle then needs the map to grow.
//
// After fork() the child finds none of the environments it inherited,
// which are the parent's, never touched or closed there: they stay in the
// table, with the transactions of the handles closed there, so that
// nothing of them is lost memory.
#pragma once

#include <lmdb.h>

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
	// Transactions of handles closed in a child of fork(), never ended.
	std::vector<MDB_txn *> inherited;
};

// Keeps a transaction of a handle closed in a child of fork().
void keep_inherited(SharedEnv &env, MDB_txn *txn) noexcept;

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
