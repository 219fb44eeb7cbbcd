// SPDX-License-Identifier: MIT
// A handle crosses fork() as a copy of its parent's SQLite connection:
// its locks are the parent's, its view of the log and index is the
// parent's, and SQLite must not be left to act on either in the child.
// Each fork bumps the child's generation, and a handle whose generation
// is not its process's is dead there; checking it costs a load, no
// system call.
#include "file_db.h"

#include <atomic>
#include <mutex>
#include <new>
#include <pthread.h>

namespace {

std::atomic<unsigned> generation{0};

// The connections of handles closed in a process they crossed fork()
// into: never closed, and kept reachable for the life of the process.
struct Abandoned {
	sqlite3 *conn;
	Abandoned *next;
};
std::atomic<Abandoned *> abandoned{nullptr};

void in_child_after_fork() noexcept
{
	generation.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

void file_fork_register() noexcept
{
	static std::once_flag registered;
	std::call_once(registered, [] {
		file_snapshot_register();
		pthread_atfork(nullptr, nullptr, in_child_after_fork);
	});
}

unsigned file_fork_generation() noexcept
{
	return generation.load(std::memory_order_relaxed);
}

void file_fork_abandon(sqlite3 *conn) noexcept
{
	Abandoned *node = new (std::nothrow) Abandoned{conn, abandoned.load(std::memory_order_relaxed)};
	if (node == nullptr)
		return;
	while (!abandoned.compare_exchange_weak(node->next, node, std::memory_order_release, std::memory_order_relaxed)) {
	}
}
