// SPDX-License-Identifier: MIT
// Snapshots and waiting (file_snapshot.cpp): the read transaction a
// handle keeps between reads, the library's thread that ends those left
// idle, and how a call waits for another handle's lock.
#pragma once

#include "file_handle.h"

#include <mutex>

// A read runs inside a SnapshotScope, which holds the handle's calls
// lock and leaves the connection inside a read transaction that sees
// every commit made before the scope began, or in none.  failed() ends
// the snapshot after a read that failed, so that the next read begins
// afresh.
class SCOPED_CAPABILITY SnapshotScope {
public:
	explicit SnapshotScope(FileDb &f) noexcept ACQUIRE(f.calls);
	SnapshotScope(const SnapshotScope &) = delete;
	SnapshotScope &operator=(const SnapshotScope &) = delete;
	~SnapshotScope() RELEASE();
	void failed() noexcept;

private:
	FileDb &f_;
	MutexLock<Mutex> call_;
};

// Runs read, which returns an SQLite result code, in a SnapshotScope of
// its own, again for as long as the handle waits for a lock while it
// fails only for a moment: a reader that may not write the log's index
// found a writer building it.  A read that fails ends the snapshot.
template <class Read>
int read_in_snapshot(FileDb &f, Read &&read)
{
	LockWait wait(f.wait_ms);
	for (;;) {
		SnapshotScope snapshot(f);
		int rc = read();
		if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE)
			return rc;
		snapshot.failed();
		if ((rc != SQLITE_READONLY_RECOVERY && rc != SQLITE_READONLY_CANTINIT) || !wait.pause())
			return rc;
	}
}

// Ends the handle's snapshot: before every call that writes or runs a
// transaction of its own.
void end_snapshot(FileDb &f) noexcept;
// Ends the snapshot and takes the handle off the thread's list: at close.
void forget_snapshot(FileDb &f) noexcept;
// Sets the thread's state up and its fork handlers: before the first
// handle opens.
void register_snapshots() noexcept;

// Installs SQLite's busy handler on f's connection: it waits until
// f.wait_ms have passed on the monotonic clock since the lock was first
// found taken, signals or not.
void install_lock_wait(FileDb &f) noexcept;
