// A handle crosses fork() as a copy of its parent's SQLite connection:
// its locks are the parent's, its view of the log and index is the
// parent's, and SQLite must not be left to act on either in the child.
// Each fork bumps the child's generation, and a handle whose generation
// is not its process's is dead there; checking it costs a load, no
// system call.
#include "file_db.h"

#include <atomic>
#include <mutex>
#include <pthread.h>

namespace {

std::atomic<unsigned> generation{0};

void in_child_after_fork() noexcept
{
	generation.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

void file_fork_register() noexcept
{
	static std::once_flag registered;
	std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, in_child_after_fork); });
}

unsigned file_fork_generation() noexcept
{
	return generation.load(std::memory_order_relaxed);
}
