// SPDX-License-Identifier: MIT
#include "lmdb_locks.h"

#include "../kit/engine_kit.h"

#include <cerrno>
#include <fcntl.h>

namespace {

// Every lock change goes through set_lock, which never blocks; the waiting calls repeat it until
// their LockWait gives up. The three bytes are adjacent but distinct, so a lock on one never
// conflicts with another.
constexpr off_t presence_byte = off_t{1} << 62;
constexpr off_t writer_byte = presence_byte + 1;
constexpr off_t turn_byte = presence_byte + 2;

int set_lock(int fd, short type, off_t byte) noexcept
{
	struct flock lock {};
	lock.l_type = type;
	lock.l_whence = SEEK_SET;
	lock.l_start = byte;
	lock.l_len = 1;
	while (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
		// A conflict may be reported as EACCES or EAGAIN; callers retry on EAGAIN alone.
		if (errno != EINTR)
			return errno == EACCES ? EAGAIN : errno;
	}
	return 0;
}

int wait_for_lock(int fd, short type, off_t byte, LockWait &wait) noexcept
{
	for (;;) {
		int err = set_lock(fd, type, byte);
		if (err != EAGAIN || !wait.pause())
			return err;
	}
}

int wait_for_lock(int fd, short type, off_t byte, unsigned wait_ms) noexcept
{
	LockWait wait(wait_ms);
	return wait_for_lock(fd, type, byte, wait);
}

// Whether another handle holds the turn: a check on its way to the
// writer lock, which no writer goes past.
bool turn_taken(int fd) noexcept
{
	struct flock probe {};
	// Probing for a write lock also reveals shared holders, which a read probe would miss.
	probe.l_type = F_WRLCK;
	probe.l_whence = SEEK_SET;
	probe.l_start = turn_byte;
	probe.l_len = 1;
	return fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

}  // namespace

int take_presence(int fd, unsigned wait_ms) noexcept
{
	return wait_for_lock(fd, F_RDLCK, presence_byte, wait_ms);
}

int take_presence_alone(int fd) noexcept
{
	// A refused upgrade leaves the shared lock in place.
	int err = set_lock(fd, F_WRLCK, presence_byte);
	return err == EAGAIN ? EBUSY : err;
}

void share_presence(int fd) noexcept
{
	set_lock(fd, F_RDLCK, presence_byte);
}

void drop_presence(int fd) noexcept
{
	set_lock(fd, F_UNLCK, presence_byte);
}

int take_writer(int fd, unsigned wait_ms) noexcept
{
	LockWait wait(wait_ms);
	for (;;) {
		// The turn is looked at anew each round. A check taking it just after the look waits for
		// this one writer.
		int err = turn_taken(fd) ? EAGAIN : set_lock(fd, F_WRLCK, writer_byte);
		if (err != EAGAIN || !wait.pause())
			return err;
	}
}

int hold_off_writers(int fd, unsigned wait_ms) noexcept
{
	// One wait spans both locks, so wait_ms bounds their total.
	LockWait wait(wait_ms);
	if (int err = wait_for_lock(fd, F_RDLCK, turn_byte, wait))
		return err;
	int err = wait_for_lock(fd, F_RDLCK, writer_byte, wait);
	// Let go even on failure, or writers would stay shut out.
	set_lock(fd, F_UNLCK, turn_byte);
	return err;
}

void drop_writer(int fd) noexcept
{
	set_lock(fd, F_UNLCK, writer_byte);
}
