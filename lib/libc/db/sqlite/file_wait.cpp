// SPDX-License-Identifier: MIT
// Waiting for another handle's lock.  SQLite calls the handler each time
// it finds a lock taken, with the number of calls so far for this lock;
// the first call fixes the deadline on the monotonic clock, so that a
// sleep cut short by a signal only makes the next try come sooner.
#include "file_db.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace {

constexpr long nanoseconds_per_ms = 1000000;
constexpr long nanoseconds_per_s = 1000000000;
constexpr int longest_pause_ms = 10;

timespec now() noexcept
{
	timespec t{};
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t;
}

timespec plus_ns(timespec t, long long ns) noexcept
{
	long long total = static_cast<long long>(t.tv_nsec) + ns;
	t.tv_sec += static_cast<time_t>(total / nanoseconds_per_s);
	t.tv_nsec = static_cast<long>(total % nanoseconds_per_s);
	return t;
}

long long ns_between(timespec from, timespec to) noexcept
{
	return static_cast<long long>(to.tv_sec - from.tv_sec) * nanoseconds_per_s + (to.tv_nsec - from.tv_nsec);
}

// Sleeps until wake on the monotonic clock, whatever signals arrive.
void sleep_until(const timespec &wake) noexcept
{
	while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
	}
}

int wait_for_lock(void *arg, int calls) noexcept
{
	FileDb &f = *static_cast<FileDb *>(arg);
	timespec t = now();
	if (calls == 0)
		f.wait_deadline = plus_ns(t, static_cast<long long>(f.wait_ms) * nanoseconds_per_ms);
	long long left = ns_between(t, f.wait_deadline);
	if (left <= 0)
		return 0;
	long long pause = static_cast<long long>(std::min(calls + 1, longest_pause_ms)) * nanoseconds_per_ms;
	sleep_until(plus_ns(t, std::min(pause, left)));
	return 1;
}

}  // namespace

void file_wait_install(FileDb &f) noexcept
{
	sqlite3_busy_handler(f.conn.get(), wait_for_lock, &f);
}
