// SPDX-License-Identifier: MIT
// The lock file beside a data file: made, joined, put right or replaced
// (lmdb_lock_file.h says when).  Every step that looks at the file does
// so through a descriptor whose file it checked against the name; a
// descriptor of a file an environment of this process holds is borrowed
// from it, never opened and closed anew, which would drop LMDB's record
// locks on it.
#include "lmdb_lock_file.h"
#include "lmdb_tuning.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace {

// The marks lie in [mark_base, mark_base + mark_span), far past LMDB's
// own locks (byte 0, and a byte at each reader's process id).
constexpr off_t mark_base = off_t{1} << 62;
constexpr off_t mark_span = off_t{1} << 61;
// What a step returns when the name must be looked at again.
constexpr int look_again = -1;

std::string lock_name(const FileLocation &loc)
{
	return loc.name + "-lock";
}

bool same_file(const struct stat &st, dev_t dev, ino_t ino) noexcept
{
	return st.st_dev == dev && st.st_ino == ino;
}

// The mark of the data file: a byte chosen by its device and inode
// numbers (FNV-1a), which no two files that are open at once share but
// by a chance of one in 2^61.
off_t mark_of(const struct stat &data) noexcept
{
	uint64_t hash = 14695981039346656037u;
	for (uint64_t value : {static_cast<uint64_t>(data.st_dev), static_cast<uint64_t>(data.st_ino)})
		for (int byte = 0; byte < 8; byte++) {
			hash ^= (value >> (8 * byte)) & 0xff;
			hash *= 1099511628211u;
		}
	return mark_base + static_cast<off_t>(hash % static_cast<uint64_t>(mark_span));
}

// Read and write for each class the data file gives read.
mode_t lock_mode_of(const struct stat &data) noexcept
{
	mode_t readers = data.st_mode & 0444;
	return readers | readers >> 1;
}

bool may_make(const struct stat &data) noexcept
{
	return geteuid() == 0 || geteuid() == data.st_uid;
}

// The start of a lock another description holds on bytes [start, start +
// length) of the file, or -1 for none.
off_t lock_held_elsewhere(int fd, off_t start, off_t length) noexcept
{
	struct flock probe {};
	probe.l_type = F_WRLCK;
	probe.l_whence = SEEK_SET;
	probe.l_start = start;
	probe.l_len = length;
	return fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK ? probe.l_start : -1;
}

// Whether a description other than fd's holds a lock on bytes [start,
// start + length) of the file.
bool locked_elsewhere(int fd, off_t start, off_t length) noexcept
{
	return length > 0 && lock_held_elsewhere(fd, start, length) >= 0;
}

// Used by no one: no LMDB environment and no mark on it.
bool unused(int fd) noexcept
{
	return !locked_elsewhere(fd, 0, 1) && !locked_elsewhere(fd, mark_base, mark_span);
}

bool data_named(const FileLocation &loc, const struct stat &data) noexcept
{
	struct stat st;
	return fstatat(loc.dir, loc.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
		same_file(st, data.st_dev, data.st_ino);
}

// Gives the lock file at fd, of status st, the data file's group (and,
// as root, its owner) and the mode lock_mode_of says: 0 or an errno.  A
// group that cannot be given matters not where the data file gives its
// group what it gives others.  me is the effective user.
int give_lock_attributes(int fd, const struct stat &st, const struct stat &data, uid_t me) noexcept
{
	uid_t owner = me == 0 ? data.st_uid : static_cast<uid_t>(-1);
	bool owner_wrong = me == 0 && st.st_uid != data.st_uid;
	bool group_matters = ((data.st_mode >> 3) & 04) != (data.st_mode & 04);
	if ((owner_wrong || st.st_gid != data.st_gid) && fchown(fd, owner, data.st_gid) != 0 && group_matters)
		return EACCES;
	if ((st.st_mode & 07777) != lock_mode_of(data) && fchmod(fd, lock_mode_of(data)) != 0)
		return errno;
	return 0;
}

int give_lock_attributes(int fd, const struct stat &data) noexcept
{
	struct stat st;
	if (fstat(fd, &st) != 0)
		return errno;
	return give_lock_attributes(fd, st, data, geteuid());
}

// Makes a new, empty lock file for data under a temporary name and gives
// it the lock file's name, replacing the file there or not: 0, EEXIST
// when another opener made one first, or an errno.  made is its inode.
int make_lock_file(const FileLocation &loc, const struct stat &data, bool replacing, ino_t &made) noexcept
{
	if (!may_make(data))
		return EACCES;
	std::string temporary;
	int fd = -1, err;
	try {
		err = create_temporary(loc.dir, 0600, temporary, fd);
	} catch (...) {
		return ENOMEM;
	}
	if (err != 0)
		return err;
	struct stat st;
	err = give_lock_attributes(fd, data);
	if (err == 0 && fstat(fd, &st) != 0)
		err = errno;
	close(fd);  // a file no one else has seen: no lock of LMDB's on it
	if (err == 0 && replacing)
		err = renameat(loc.dir, temporary.c_str(), loc.dir, lock_name(loc).c_str()) == 0 ? 0 : errno;
	else if (err == 0)
		err = rename_without_replacing(loc.dir, temporary, lock_name(loc));
	if (err != 0)
		unlinkat(loc.dir, temporary.c_str(), 0);
	else
		made = st.st_ino;
	return err;
}

// Opens the file at the lock file's name into lock with flags, or borrows
// the descriptor of the environment that holds it: 0, ENOENT when there
// is none, look_again when the name moved meanwhile, or an errno.
int open_named(const FileLocation &loc, const std::vector<HeldLockFile> &held, int flags, LockFile &lock) noexcept
{
	struct stat st, opened;
	if (fstatat(loc.dir, lock_name(loc).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
		return errno;
	if (!S_ISREG(st.st_mode) || st.st_nlink > 1)
		return EINVAL;
	for (const HeldLockFile &file : held)
		if (same_file(st, file.dev, file.ino)) {
			lock.fd = file.fd;
			lock.borrowed = true;
			lock.dev = st.st_dev;
			lock.ino = st.st_ino;
			lock.status = st;
			return 0;
		}
	int fd = openat(loc.dir, lock_name(loc).c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	if (fd < 0)
		return errno;
	if (fstat(fd, &opened) != 0 || !same_file(opened, st.st_dev, st.st_ino)) {
		close(fd);
		return look_again;
	}
	lock.fd = fd;
	lock.borrowed = false;
	lock.dev = st.st_dev;
	lock.ino = st.st_ino;
	lock.status = opened;
	return 0;
}

int take_setup(LockFile &lock) noexcept
{
	LockWait wait(lmdb_tuning::setup_wait_ms);
	while (flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
		if (errno == EINTR)
			continue;
		if (errno != EWOULDBLOCK)
			return errno;
		if (!wait.pause())
			return EAGAIN;
	}
	lock.setting_up = true;
	return 0;
}

// Lets go of the lock file looked at, made by this open or not.
void release(LockFile &lock) noexcept
{
	end_lock_setup(lock);
	close_lock_file(lock);
	lock = LockFile{};
}

// The lock file at the name, open with the setup lock held and still
// named: 0, look_again, or an errno.
int open_for_setup(const FileLocation &loc, const std::vector<HeldLockFile> &held, int flags, LockFile &lock) noexcept
{
	int err = open_named(loc, held, flags, lock);
	if (err == 0 && (err = take_setup(lock)) == 0 && !lock_file_named(loc, lock))
		err = look_again;
	if (err != 0 && err != ENOENT)
		release(lock);
	return err;
}

// A lock file this process may not open for writing, as an earlier
// version of this library left it: the owner's own given the right mode,
// another user's replaced when no one uses it.  look_again once it is
// put right, else EACCES.
int put_right(const FileLocation &loc, const struct stat &data, const std::vector<HeldLockFile> &held) noexcept
{
	if (!may_make(data))
		return EACCES;
	LockFile found;
	int err = open_for_setup(loc, held, O_RDONLY, found);
	if (err != 0)
		return err == look_again ? look_again : EACCES;
	ino_t made = 0;
	uid_t me = geteuid();
	if (found.status.st_uid == me)
		err = give_lock_attributes(found.fd, found.status, data, me);
	else if (unused(found.fd) && data_named(loc, data))
		err = make_lock_file(loc, data, true, made);
	else
		err = EACCES;
	release(found);
	return err == 0 ? look_again : EACCES;
}

// The file at the name, opened for setup, or made first when there is
// none: 0, look_again, or an errno; absent set on a read-only file
// system, where LMDB reads without one.
int find_lock_file(const FileLocation &loc, const struct stat &data, const std::vector<HeldLockFile> &held,
	LockFile &lock, ino_t &made) noexcept
{
	int err = open_for_setup(loc, held, O_RDWR, lock);
	if (err == ENOENT) {
		err = make_lock_file(loc, data, false, made);
		if (err == EROFS) {
			lock.absent = true;
			return 0;
		}
		return err == 0 || err == EEXIST ? look_again : err;
	}
	if (err == EACCES)
		return put_right(loc, data, held);
	if (err == EROFS)
		lock.absent = true;
	return err == EROFS ? 0 : err;
}

// Joins the users of the lock file: the data file's mark taken.
int join(LockFile &lock, const struct stat &data) noexcept
{
	struct flock mark {};
	mark.l_type = F_RDLCK;
	mark.l_whence = SEEK_SET;
	mark.l_start = mark_of(data);
	mark.l_len = 1;
	while (fcntl(lock.fd, F_OFD_SETLK, &mark) != 0)
		if (errno != EINTR)
			return errno;
	return 0;
}

// Whether the lock file is another data file's: one an environment of
// this process holds (it holds none of this data file), or one with
// marks but none of this data file's.  Looks at all the marks at once
// first: none, or this file's, settles it.
bool belongs_elsewhere(const LockFile &lock, const struct stat &data) noexcept
{
	if (lock.borrowed)
		return true;
	off_t mark = mark_of(data), found = lock_held_elsewhere(lock.fd, mark_base, mark_span);
	if (found < 0 || found == mark)
		return false;
	return !locked_elsewhere(lock.fd, mark, 1);
}

}  // namespace

int take_lock_file(const FileLocation &loc, const struct stat &data, const std::vector<HeldLockFile> &held,
	LockFile &lock) noexcept
{
	ino_t made = 0;
	for (int looks = 0; looks < lmdb_tuning::most_lock_file_looks; looks++) {
		if (!lock.setting_up) {
			int err = find_lock_file(loc, data, held, lock, made);
			if (err == look_again)
				continue;
			if (err != 0 || lock.absent)
				return err;
		}
		if (!data_named(loc, data)) {
			release(lock);
			return EAGAIN;
		}
		if (belongs_elsewhere(lock, data)) {
			int err = make_lock_file(loc, data, true, made);
			release(lock);
			if (err != 0)
				return err;
			continue;
		}
		lock.made = made != 0 && lock.ino == made;
		if (int err = join(lock, data)) {
			release(lock);
			return err;
		}
		return 0;
	}
	return EAGAIN;
}

int hold_lock_file(const FileLocation &loc, const std::vector<HeldLockFile> &held, LockFile &lock) noexcept
{
	for (int looks = 0; looks < lmdb_tuning::most_lock_file_looks; looks++) {
		int err = open_for_setup(loc, held, O_RDWR, lock);
		if (err == EACCES)
			err = open_for_setup(loc, held, O_RDONLY, lock);
		if (err != look_again)
			return err == ENOENT ? 0 : err;
	}
	return EAGAIN;
}

void put_lock_file_right(const LockFile &lock, const struct stat &data) noexcept
{
	uid_t me = geteuid();
	if (lock.fd >= 0 && !lock.borrowed && (me == 0 || (lock.status.st_uid == me && data.st_uid == me)))
		give_lock_attributes(lock.fd, lock.status, data, me);
}

bool lock_file_named(const FileLocation &loc, const LockFile &lock) noexcept
{
	struct stat st;
	return fstatat(loc.dir, lock_name(loc).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
		same_file(st, lock.dev, lock.ino);
}

void remove_made_lock_file(const FileLocation &loc, LockFile &lock) noexcept
{
	if (lock.made && lock.setting_up && unused(lock.fd) && lock_file_named(loc, lock))
		unlinkat(loc.dir, lock_name(loc).c_str(), 0);
}

void end_lock_setup(LockFile &lock) noexcept
{
	if (lock.setting_up)
		flock(lock.fd, LOCK_UN);
	lock.setting_up = false;
}

void close_lock_file(LockFile &lock) noexcept
{
	if (lock.fd >= 0 && !lock.borrowed)
		close(lock.fd);
	lock.fd = -1;
}
