// SPDX-License-Identifier: MIT
// Snapshots and waiting.
//
// Read transactions kept between calls.  A fetch or walk step opens one
// and leaves it open, so that the next read needs no locks; before each
// read the handle compares the log index's header with the copy it took
// before the snapshot began, and begins a new snapshot when the header
// moved: any commit, in any process, changes it before the commit
// returns.  A snapshot held while the handle is idle keeps checkpoints
// from copying the log past it, so a thread of the library ends every
// snapshot idle for file_tuning::snapshot_idle_limit, and no handle keeps one
// while the log holds more than file_tuning::checkpoint_pages frames, so that
// the log can start again beside busy readers.  The locks and their
// order are written in file_handle.h.
//
// Lock waits.  SQLite calls the busy handler each time it finds a lock
// taken, with the number of calls so far for this lock; the first call
// begins the engine kit's LockWait, whose deadline on the monotonic
// clock no signal moves.
#include "file_snapshot.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <pthread.h>

namespace {

using Clock = std::chrono::steady_clock;
// The log index header as the WAL format lays it out at the start of the
// index: 48 bytes, with the log's last valid frame at offset 16.
constexpr size_t max_frame_offset = 16;

// The handles holding a snapshot, linked through FileDb::next_holder,
// and the thread that ends those idle.  It lives in static storage and
// is never destroyed, since the thread may outlive the program's static
// objects; the child of a fork makes it anew in place, as the parent's
// thread is not there and the fork held its lock.
struct Reaper {
	Mutex lock;
	std::condition_variable wake;
	std::condition_variable started;
	FileDb *holders GUARDED_BY(lock) = nullptr;
	bool running GUARDED_BY(lock) = false;
	// From pthread_create until the thread first holds the lock; what it
	// runs before that (a sanitizer's runtime allocates there) is under no
	// lock of ours.
	bool starting GUARDED_BY(lock) = false;
	bool failed GUARDED_BY(lock) = false;  // the thread could not start: no handle keeps a snapshot
};
alignas(Reaper) unsigned char reaper_storage[sizeof(Reaper)];
Reaper *reaper = nullptr;

// Takes f out of the list.
void unlink(Reaper &r, FileDb &f) noexcept REQUIRES(r.lock)
{
	for (FileDb **at = &r.holders; *at != nullptr; at = &(*at)->next_holder)
		if (*at == &f) {
			*at = f.next_holder;
			break;
		}
	f.next_holder = nullptr;
	f.registered = false;
}

// Ends f's read transaction.
void end_read(FileDb &f) noexcept REQUIRES(f.calls)
{
	StepScope scope(f.sql.end_read.get());
	sqlite3_step(f.sql.end_read.get());
	f.snapshot_held = false;
}

void reap(Reaper &r)
{
	MutexLock<Mutex> guard(r.lock);
	r.starting = false;
	r.started.notify_all();
	for (;;) {
		if (r.holders == nullptr)
			r.lock.wait(r.wake);
		else
			r.lock.wait_for(r.wake, file_tuning::snapshot_idle_limit / 2);
		Clock::time_point now = Clock::now();
		for (FileDb *f = r.holders, *next = nullptr; f != nullptr; f = next) {
			next = f->next_holder;
			if (!f->calls.try_lock())
				continue;
			if (f->snapshot_held && now - f->last_read >= file_tuning::snapshot_idle_limit)
				end_read(*f);
			if (!f->snapshot_held)
				unlink(r, *f);
			f->calls.unlock();
		}
	}
}

void *reaper_thread(void *arg) noexcept
{
	try {
		reap(*static_cast<Reaper *>(arg));
	} catch (...) {
	}
	return nullptr;
}

// Starts the thread, with every signal blocked in it: the program's
// signals go to the program's own threads.
bool start(Reaper &r) noexcept
{
	sigset_t all, before;
	sigfillset(&all);
	if (pthread_sigmask(SIG_SETMASK, &all, &before) != 0)
		return false;
	pthread_t thread;
	bool started = pthread_create(&thread, nullptr, reaper_thread, &r) == 0;
	pthread_sigmask(SIG_SETMASK, &before, nullptr);
	if (started)
		pthread_detach(thread);
	return started;
}

// Puts f among the handles the thread watches, starting it if need be.
bool watch(FileDb &f) noexcept
{
	if (f.registered)
		return true;
	Reaper &r = *reaper;
	MutexLock<Mutex> guard(r.lock);
	if (r.failed)
		return false;
	if (!r.running) {
		r.running = r.starting = start(r);
		r.failed = !r.running;
		if (r.failed)
			return false;
	}
	bool first = r.holders == nullptr;
	f.next_holder = r.holders;
	r.holders = &f;
	f.registered = true;
	if (first)
		r.wake.notify_one();
	return true;
}

// The log index of f's database as SQLite maps it, or null when the
// database is not in WAL mode or its index is not shared memory.
const volatile unsigned char *map_log_index(FileDb &f) noexcept
{
	Statement stmt;
	if (prepare(f.conn.get(), "PRAGMA journal_mode", stmt) != SQLITE_OK || sqlite3_step(stmt.get()) != SQLITE_ROW ||
		std::strcmp(column_text(stmt.get(), 0), "wal") != 0)
		return nullptr;
	sqlite3_file *file = nullptr;
	if (sqlite3_file_control(f.conn.get(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
		file == nullptr || file->pMethods == nullptr || file->pMethods->iVersion < 2 ||
		file->pMethods->xShmMap == nullptr)
		return nullptr;
	void volatile *region = nullptr;
	if (file->pMethods->xShmMap(file, 0, 32768, 0, &region) != SQLITE_OK)
		return nullptr;
	return static_cast<const volatile unsigned char *>(region);
}

void read_header(const FileDb &f, unsigned char (&copy)[log_header_bytes]) noexcept
{
	std::atomic_thread_fence(std::memory_order_seq_cst);
	for (size_t i = 0; i < log_header_bytes; i++)
		copy[i] = f.log_index[i];
	std::atomic_thread_fence(std::memory_order_acquire);
}

uint32_t max_frame(const unsigned char (&header)[log_header_bytes]) noexcept
{
	uint32_t frames = 0;
	std::memcpy(&frames, header + max_frame_offset, sizeof frames);
	return frames;
}

// fork(): the thread calls into SQLite, and allocates, only while it
// holds the reaper's lock, and the process that forks holds that lock
// across the fork, so that no child starts with a lock of SQLite's or of
// the allocator's that the thread held.  A thread still starting does
// not hold the lock yet and may be allocating (a sanitizer's runtime,
// which does not lock its allocator around fork, allocates as the thread
// starts), so the fork first waits for it to reach the lock.  The child
// has no thread, and its copy of the lock is held: it makes the reaper
// anew.  The lock is taken here and let go of in the parent's handler,
// which the analysis cannot follow.
void before_fork() noexcept NO_THREAD_SAFETY_ANALYSIS
{
	reaper->lock.lock();
	while (reaper->starting)
		reaper->lock.wait(reaper->started);
}

void after_fork_in_parent() noexcept NO_THREAD_SAFETY_ANALYSIS
{
	reaper->lock.unlock();
}

void after_fork_in_child() noexcept
{
	reaper = new (reaper_storage) Reaper;
}

// SQLite's busy handler: the first call for a lock starts the wait.
int wait_for_lock(void *arg, int calls) noexcept
{
	FileDb &f = *static_cast<FileDb *>(arg);
	if (calls == 0)
		f.lock_wait = LockWait(f.wait_ms);
	return f.lock_wait.pause() ? 1 : 0;
}

}  // namespace

void register_snapshots() noexcept
{
	reaper = new (reaper_storage) Reaper;
	pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
}

void install_lock_wait(FileDb &f) noexcept
{
	sqlite3_busy_handler(f.conn.get(), wait_for_lock, &f);
}

SnapshotScope::SnapshotScope(FileDb &f) noexcept : f_(f), call_(f.calls)
{
	f.last_read = Clock::now();
	if (f.group.open() || (f.log_index == nullptr && f.log_index_looked))
		return;
	if (!f.log_index_looked) {
		f.log_index_looked = true;
		f.log_index = reaper != nullptr ? map_log_index(f) : nullptr;
		if (f.log_index == nullptr)
			return;
	}
	unsigned char now[log_header_bytes];
	read_header(f, now);
	if (f.snapshot_held && std::memcmp(now, f.snapshot_header, log_header_bytes) == 0)
		return;
	if (f.snapshot_held)
		end_read(f);
	if (max_frame(now) > file_tuning::checkpoint_pages || !watch(f))
		return;
	StepScope scope(f.sql.begin_read.get());
	if (sqlite3_step(f.sql.begin_read.get()) != SQLITE_DONE)
		return;
	std::memcpy(f.snapshot_header, now, log_header_bytes);
	f.snapshot_held = true;
}

SnapshotScope::~SnapshotScope()
{
	f_.assert_legal();
}

// Inside the scope, which holds f_.calls.
void SnapshotScope::failed() noexcept NO_THREAD_SAFETY_ANALYSIS
{
	if (f_.snapshot_held)
		end_read(f_);
}

void end_snapshot(FileDb &f) noexcept
{
	MutexLock call(f.calls);
	if (f.snapshot_held)
		end_read(f);
}

void forget_snapshot(FileDb &f) noexcept
{
	end_snapshot(f);
	if (reaper == nullptr)
		return;
	Reaper &r = *reaper;
	MutexLock<Mutex> guard(r.lock);
	if (f.registered)
		unlink(r, f);
}
