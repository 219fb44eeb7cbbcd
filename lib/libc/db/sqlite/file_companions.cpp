// SPDX-License-Identifier: MIT
// The log and index beside a database's name, and the mark that says
// whose they are (file_companions.h).  Everything here goes by name in
// the database's directory and opens no file that SQLite may have open:
// closing a descriptor of a file drops every POSIX lock the process holds
// on it, SQLite's among them.  The files it makes are new, so no one
// holds a lock on them.
#include "file_companions.h"

#include "file_target.h"
#include "sqlite_handles.h"
#include "../kit/engine_kit.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// The bytes of a log's header: a log no longer holds no frame.
constexpr off_t log_header_bytes = 32;

// The mark's target: its version, the database file's inode and birth
// time, and the inodes of the log and index.
struct Mark {
	uint64_t db_ino = 0, db_birth = 0, log_ino = 0, index_ino = 0;
};

std::string mark_text(const Mark &m)
{
	char text[128];
	std::snprintf(text, sizeof text, "ndbm-log 1 %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 "\n", m.db_ino,
		m.db_birth, m.log_ino, m.index_ino);
	return text;
}

// The mark beside name, or false when there is none that reads as one.
bool read_mark(int dir, const std::string &name, Mark &m)
{
	Descriptor fd(openat(dir, (name + mark_suffix).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
	char text[128];
	ssize_t length = fd.get() >= 0 ? read(fd.get(), text, sizeof text - 1) : -1;
	if (length <= 0)
		return false;
	text[length] = '\0';
	int used = 0;
	return std::sscanf(text, "ndbm-log 1 %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 "\n%n", &m.db_ino,
		       &m.db_birth, &m.log_ino, &m.index_ino, &used) == 4 &&
		used == length;
}

// The regular file name in dir: false when there is none.
bool regular_file(int dir, const std::string &name, struct stat &st) noexcept
{
	return fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

Owner owner_of(const Companions &c, const Mark &m, const FileIdentity &db) noexcept
{
	bool names_them =
		(c.log || c.index) && (!c.log || m.log_ino == c.log_ino) && (!c.index || m.index_ino == c.index_ino);
	if (!names_them)
		return Owner::unknown;
	bool same_birth = m.db_birth == 0 || db.birth_ns == 0 || m.db_birth == db.birth_ns;
	if (m.db_ino != db.ino || !same_birth)
		return Owner::theirs;
	return c.complete() ? Owner::ours : Owner::unknown;
}

// Gives the new file fd the owner and group of the database file st, as
// root, or else its group, where the process may.
int give_owner(int fd, const struct stat &st)
{
	if (geteuid() == 0)
		return fchown(fd, st.st_uid, st.st_gid) == 0 ? 0 : errno;
	static_cast<void>(fchown(fd, static_cast<uid_t>(-1), st.st_gid));
	return 0;
}

// Makes the file name in dir, empty, as make_companions says.  A file
// that appears there meanwhile was made by SQLite for a connection to
// another file that had the name, which finds out and looks again: no
// connection uses it.
int make_one(int dir, const std::string &name, const struct stat &st)
{
	mode_t mode = (st.st_mode & 0777) | S_IWUSR;
	Descriptor fd(openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
	for (int tries = 0; fd.get() < 0 && errno == EEXIST && tries < 3; tries++) {
		unlinkat(dir, name.c_str(), 0);
		fd = Descriptor(openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
	}
	if (fd.get() < 0)
		return errno;
	int err = fchmod(fd.get(), mode) == 0 ? 0 : errno;
	if (err == 0)
		err = give_owner(fd.get(), st);
	if (err != 0)
		unlinkat(dir, name.c_str(), 0);
	return err;
}

int write_all(int fd, const std::string &text)
{
	ssize_t done = write(fd, text.data(), text.size());
	if (done != static_cast<ssize_t>(text.size()))
		return done < 0 ? errno : EIO;
	return fsync(fd) == 0 ? 0 : errno;
}

}  // namespace

namespace {

int identity_at(int dir, const char *path, int flags, FileIdentity &out) noexcept
{
	struct statx stx;
	if (statx(dir, path, flags, STATX_INO | STATX_BTIME, &stx) != 0)
		return errno;
	out.dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
	out.ino = stx.stx_ino;
	out.birth_ns = (stx.stx_mask & STATX_BTIME) != 0
		? static_cast<uint64_t>(stx.stx_btime.tv_sec) * 1000000000u + stx.stx_btime.tv_nsec
		: 0;
	return 0;
}

}  // namespace

int identity_of(int fd, FileIdentity &out) noexcept
{
	return identity_at(fd, "", AT_EMPTY_PATH, out);
}

int identity_of(int dir, const std::string &name, FileIdentity &out) noexcept
{
	return identity_at(dir, name.c_str(), AT_SYMLINK_NOFOLLOW, out);
}

bool Companions::log_has_frames() const noexcept
{
	return log && log_size > log_header_bytes;
}

Companions look_beside(int dir, const std::string &name, const FileIdentity &db, const NameLock &)
{
	Companions c;
	struct stat st;
	if ((c.log = regular_file(dir, name + "-wal", st))) {
		c.log_ino = st.st_ino;
		c.log_size = st.st_size;
	}
	if ((c.index = regular_file(dir, name + "-shm", st)))
		c.index_ino = st.st_ino;
	c.journal = regular_file(dir, name + "-journal", st);
	Mark m;
	c.owner = read_mark(dir, name, m) ? owner_of(c, m, db) : Owner::unknown;
	return c;
}

Companions look_beside(int dir, const std::string &name, const FileIdentity &db)
{
	NameLock names(dir, NameLock::Share::shared);
	return look_beside(dir, name, db, names);
}

int mark_companions(int dir, const std::string &name, const struct stat &st, const FileIdentity &db)
{
	struct stat log, index;
	if (!regular_file(dir, name + "-wal", log) || !regular_file(dir, name + "-shm", index))
		return ENOENT;
	std::string temporary;
	int fd = -1;
	if (int err = create_temporary(dir, (st.st_mode & 0444) | S_IWUSR, temporary, fd))
		return err;
	Descriptor written(fd);
	int err = write_all(fd, mark_text({db.ino, db.birth_ns, log.st_ino, index.st_ino}));
	if (err == 0)
		err = give_owner(fd, st);
	if (err == 0 && renameat(dir, temporary.c_str(), dir, (name + mark_suffix).c_str()) != 0)
		err = errno;
	if (err != 0)
		unlinkat(dir, temporary.c_str(), 0);
	return err;
}

int make_companions(
	int dir, const std::string &name, const struct stat &st, const FileIdentity &db, const NameLock &held)
{
	Companions c = look_beside(dir, name, db, held);
	if (c.owner == Owner::theirs) {
		if (int err = remove_theirs(dir, name))
			return err;
		c.log = c.index = false;
	}
	if (!c.log)
		if (int err = make_one(dir, name + "-wal", st))
			return err;
	if (!c.index)
		if (int err = make_one(dir, name + "-shm", st))
			return err;
	if (int err = mark_companions(dir, name, st, db))
		return err;
	return sync_directory(dir);
}

int remove_theirs(int dir, const std::string &name) noexcept
{
	for (const char *suffix : {mark_suffix, "-wal", "-shm"})
		if (unlinkat(dir, (name + suffix).c_str(), 0) != 0 && errno != ENOENT)
			return errno;
	return 0;
}

void remove_companions(int dir, const std::string &name) noexcept
{
	for (const char *suffix : {"-journal", "-wal", "-shm", mark_suffix})
		unlinkat(dir, (name + suffix).c_str(), 0);
}

NameLock::NameLock(int dir, Share share) noexcept : fd_(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC))
{
	int how = share == Share::shared ? LOCK_SH : LOCK_EX;
	while (fd_ >= 0 && flock(fd_, how) != 0 && errno == EINTR) {
	}
}

// Let go of by flock(2) before the close: a child forked meanwhile has
// the same open file description, which would keep the lock, and its
// own NameLock would wait for it for ever.
NameLock::~NameLock()
{
	if (fd_ < 0)
		return;
	flock(fd_, LOCK_UN);
	close(fd_);
}

bool still_named(int dir, const std::string &name, const FileIdentity &db) noexcept
{
	struct stat st;
	return fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == db.dev && st.st_ino == db.ino;
}
