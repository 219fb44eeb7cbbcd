// SPDX-License-Identifier: MIT
// The interposer, loaded with LD_PRELOAD into a workload process: it
// passes every call on to the C library and logs, for the files and
// directories under the watched directory, what the call changed (see
// log_format.h).  SQLite's unix VFS and the library reach these calls
// through the dynamic linker, so both are seen.  Without the environment
// of log_format.h it only passes calls on.
#undef _FORTIFY_SOURCE
#include "log_format.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

// Each call with a 64-bit offset (pwrite64, ftruncate64, ...) is the
// same as the one without the suffix, and is passed to it.
static_assert(sizeof(off_t) == sizeof(off64_t), "built for 64-bit file offsets");

namespace {

using powercut::LogHead;
using powercut::LogKind;

// What a watched descriptor is open on.
struct Descriptor {
	// The number given by Recorder::inode_of, not the file system's own st_ino.
	uint32_t inode = 0;  // 0 for a directory
	bool directory = false;
	// Relative to the watched directory, as it was at the open; a later rename does not change it.
	std::string path;
	bool synchronous = false;  // opened with O_SYNC or O_DSYNC
};

// Holds the log and what is known of open descriptors and files. Except for active() and lock(),
// its methods take no lock themselves: the caller holds lock() while it uses them, and for as long
// as it uses a pointer from descriptor(). The mutex is not recursive, so code that runs under it
// must not call a helper that locks again.
class Recorder {
public:
	Recorder()
	{
		const char *fd = std::getenv(powercut::env_log_fd);
		const char *dir = std::getenv(powercut::env_dir);
		char resolved[PATH_MAX];
		// Leaving early keeps log_fd_ at -1, which is what active() reads as switched off.
		if (fd == nullptr || dir == nullptr || realpath(dir, resolved) == nullptr)
			return;
		root_ = resolved;
		log_fd_ = std::atoi(fd);
	}

	// Can be read without the lock, because log_fd_ is set only in the constructor.
	bool active() const { return log_fd_ >= 0; }
	std::mutex &lock() { return lock_; }

	// The path relative to the watched directory of path (taken relative
	// to dirfd), or false when it lies outside.
	bool watched(int dirfd, const char *path, std::string &relative)
	{
		if (!active() || path == nullptr)
			return false;
		std::string full;
		if (path[0] == '/') {
			full = path;
		} else if (dirfd == AT_FDCWD) {
			char cwd[PATH_MAX];
			if (getcwd(cwd, sizeof cwd) == nullptr)
				return false;
			full = std::string(cwd) + "/" + path;
		} else {
			auto it = fds_.find(dirfd);
			// A relative path can be placed only when its directory was itself opened under the
			// watched directory and remembered; otherwise it counts as outside.
			if (it == fds_.end() || !it->second.directory)
				return false;
			// The watched directory has an empty path of its own, which gives a double slash here;
			// normalized drops it.
			full = root_ + "/" + it->second.path + "/" + path;
		}
		std::string normal = normalized(full);
		if (normal == root_) {
			relative.clear();
			return true;
		}
		// The slash is part of the comparison, so that with the root /tmp/run the path /tmp/run2/f
		// stays outside.
		if (normal.compare(0, root_.size() + 1, root_ + "/") != 0)
			return false;
		relative = normal.substr(root_.size() + 1);
		return true;
	}

	const Descriptor *descriptor(int fd) const
	{
		auto it = fds_.find(fd);
		return it == fds_.end() ? nullptr : &it->second;
	}

	void forget(int fd) { fds_.erase(fd); }
	void remember(int fd, Descriptor d) { fds_[fd] = std::move(d); }

	// The inode number of the file at st, known or new.
	uint32_t inode_of(const struct stat &st, bool created)
	{
		// A file is known by device and inode number together, so two names linked to one file
		// lead to the same number in the log.
		auto key = std::make_pair(st.st_dev, st.st_ino);
		auto it = inodes_.find(key);
		// A file system may give the inode number of a deleted file to a new one. When the caller
		// knows the file is new, it therefore gets a fresh number even if the key is present, and
		// later operations are not charged to the old file.
		if (it != inodes_.end() && !created)
			return it->second;
		uint32_t inode = next_inode_++;
		inodes_[key] = inode;
		return inode;
	}

	bool known(const struct stat &st) const { return inodes_.count(std::make_pair(st.st_dev, st.st_ino)) != 0; }

	void log(LogKind kind, uint32_t inode, uint64_t value, const std::string &path = {},
		const std::string &path2 = {}, const void *data = nullptr, uint64_t data_size = 0)
	{
		// The head carries the three lengths and the strings follow without terminators, so a
		// reader can split an entry only by these sizes and in this order: path, path2, data.
		LogHead head{kind, inode, value, static_cast<uint32_t>(path.size()),
			static_cast<uint32_t>(path2.size()), data_size};
		iovec parts[4] = {{&head, sizeof head}, {const_cast<char *>(path.data()), path.size()},
			{const_cast<char *>(path2.data()), path2.size()}, {const_cast<void *>(data), data_size}};
		write_all(parts, 4);
	}

	void unsupported(const std::string &what) { log(LogKind::unsupported, 0, 0, {}, {}, what.data(), what.size()); }

private:
	// Works on the text alone and follows no symbolic links: /a/./b//../c becomes /a/c, and a ..
	// at the top is dropped. The result starts with a slash and, unless it is the root, does not
	// end with one.
	static std::string normalized(const std::string &path)
	{
		std::vector<std::string> parts;
		size_t start = 0;
		while (start <= path.size()) {
			size_t end = path.find('/', start);
			if (end == std::string::npos)
				end = path.size();
			std::string part = path.substr(start, end - start);
			if (part == "..") {
				if (!parts.empty())
					parts.pop_back();
			} else if (!part.empty() && part != ".") {
				parts.push_back(part);
			}
			start = end + 1;
		}
		std::string out;
		for (const std::string &part : parts)
			out += "/" + part;
		return out.empty() ? "/" : out;
	}

	void write_all(iovec *parts, int count)
	{
		using Writev = ssize_t (*)(int, const iovec *, int);
		// Calls the C library's writev directly. The wrapper in this library would try to take the
		// lock the caller already holds.
		static auto real_writev = reinterpret_cast<Writev>(dlsym(RTLD_NEXT, "writev"));
		while (count > 0) {
			ssize_t n = real_writev(log_fd_, parts, count);
			if (n < 0 && errno == EINTR)
				continue;
			if (n < 0)
				std::abort();  // a log with a hole would replay as a different run
			auto done = static_cast<size_t>(n);
			// Skips the buffers written in full, then moves into the one cut short. With buffers
			// of 40, 5, 0 and 3 bytes and 42 written, the first is dropped and the second goes on
			// at its byte 2 with 3 left. Empty buffers are dropped too, since done is at least 0.
			while (count > 0 && done >= parts->iov_len) {
				done -= parts->iov_len;
				parts++;
				count--;
			}
			if (count > 0) {
				parts->iov_base = static_cast<char *>(parts->iov_base) + done;
				parts->iov_len -= done;
			}
		}
	}

	int log_fd_ = -1;
	std::string root_;
	std::mutex lock_;
	std::unordered_map<int, Descriptor> fds_;
	std::map<std::pair<dev_t, ino_t>, uint32_t> inodes_;
	// Starts at 1 because 0 in the log stands for no particular file.
	uint32_t next_inode_ = 1;
};

// Never destroyed: calls still arrive from exit handlers after the
// static destructors have run.
Recorder &recorder()
{
	static Recorder *r = new Recorder;
	return *r;
}

// RTLD_NEXT searches the libraries after this one, so it finds the function that the wrapper of
// the same name hides.
template <class F>
F real(const char *name)
{
	return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Each wrapper looks its function up once, on its first call, and keeps it in a static. The type
// comes from the declaration of the same name, so the pointer has the right signature.
#define REAL(name) static auto real_##name = real<decltype(&::name)>(#name)

// Keeps errno as the real call left it while the log is written.
class SavedErrno {
public:
	SavedErrno() : saved_(errno) {}
	~SavedErrno() { errno = saved_; }
	SavedErrno(const SavedErrno &) = delete;
	SavedErrno &operator=(const SavedErrno &) = delete;

private:
	int saved_;
};

bool lstat_ok(const std::string &full, struct stat &st)
{
	return lstat(full.c_str(), &st) == 0;
}

// A path relative to a descriptor is reached through /proc/self/fd, which lets plain lstat look at
// it without an at variant.
std::string full_path(int dirfd, const char *path)
{
	if (path[0] == '/' || dirfd == AT_FDCWD)
		return path;
	return "/proc/self/fd/" + std::to_string(dirfd) + "/" + path;
}

// What an open of path is about to do, taken before the open.
struct OpenIntent {
	bool watched = false;
	bool existed = false;
	std::string path;
};

// Whether the open creates the file can be seen only beforehand, since afterwards the name exists
// either way. The lock is released again before the real open runs.
OpenIntent before_open(int dirfd, const char *path, int flags)
{
	OpenIntent intent;
	Recorder &r = recorder();
	std::lock_guard<std::mutex> guard(r.lock());
	intent.watched = r.watched(dirfd, path, intent.path);
	struct stat st;
	if (intent.watched && (flags & O_CREAT))
		intent.existed = lstat_ok(full_path(dirfd, path), st);
	return intent;
}

int after_open(int fd, int flags, const OpenIntent &intent)
{
	if (fd < 0 || !intent.watched)
		return fd;
	// Declared before the guard and so destroyed after it: errno is restored last, once the log is
	// written and the lock released.
	SavedErrno saved;
	Recorder &r = recorder();
	std::lock_guard<std::mutex> guard(r.lock());
	struct stat st;
	if (fstat(fd, &st) != 0)
		return fd;
	if (S_ISDIR(st.st_mode)) {
		r.remember(fd, {0, true, intent.path});
		return fd;
	}
	// O_TMPFILE contains the bit of O_DIRECTORY, so all its bits are compared; a test for any bit
	// would also match a plain open of a directory. No create is logged, because there is no name
	// yet.
	if ((flags & O_TMPFILE) == O_TMPFILE) {  // a file without a name, until linkat gives it one
		r.remember(fd, {r.inode_of(st, true), false, intent.path});
		return fd;
	}
	bool created = (flags & O_CREAT) && !intent.existed;
	// The log holds no earlier content of such a file, so its state could not be rebuilt from the
	// log. The entry says so, and the file still gets a number for what follows.
	if (!created && !r.known(st))
		r.unsupported("opened a file the run did not create: " + intent.path);
	uint32_t inode = r.inode_of(st, created);
	if (created)
		r.log(LogKind::create, inode, 0, intent.path);
	else if ((flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY)
		r.log(LogKind::truncate, inode, 0, intent.path);
	r.remember(fd, {inode, false, intent.path, (flags & (O_SYNC | O_DSYNC)) != 0});
	return fd;
}

// The caller passes a mode only with these flags; reading it without them would take an argument
// that is not there. In the other case the 0 is passed on and ignored by open.
mode_t mode_argument(int flags, va_list args)
{
	return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

// Logs what a data call changed on fd, when fd is a watched file.
template <class Log>
void on_file(int fd, Log &&log)
{
	SavedErrno saved;
	Recorder &r = recorder();
	std::lock_guard<std::mutex> guard(r.lock());
	const Descriptor *d = r.descriptor(fd);
	if (d != nullptr && !d->directory)
		log(r, *d);
}

void log_write(int fd, const void *bytes, ssize_t written, off_t offset)
{
	// Only the bytes the kernel took are logged: a write of 4096 that returns 1000 gives an entry
	// of 1000 bytes, and a failed one gives none.
	if (written <= 0)
		return;
	on_file(fd, [&](Recorder &r, const Descriptor &d) {
		r.log(d.synchronous ? LogKind::durable_write : LogKind::write, d.inode, static_cast<uint64_t>(offset),
			{}, {}, bytes, static_cast<uint64_t>(written));
	});
}

// The offset a write that advanced fd's position by written started at.
off_t start_of_write(int fd, ssize_t written)
{
	SavedErrno saved;
	// A position of 300 after 100 bytes written means the write began at 200. With O_APPEND this
	// also finds the true place, as the kernel moves the position to the end first. On a pipe
	// lseek fails, and saved keeps that out of the caller's errno.
	return lseek(fd, 0, SEEK_CUR) - written;
}

// Logs the first written bytes of the buffers of a writev or pwritev.
void log_gathered(int fd, const iovec *iov, int count, ssize_t written, off_t offset)
{
	std::string bytes;
	// The buffers are joined so that one call makes one entry. With 10 bytes written from buffers
	// of 6 and 8, it takes 6 and then 4.
	for (int i = 0; i < count && bytes.size() < static_cast<size_t>(written); i++)
		bytes.append(static_cast<const char *>(iov[i].iov_base),
			std::min(iov[i].iov_len, static_cast<size_t>(written) - bytes.size()));
	log_write(fd, bytes.data(), written, offset);
}

// Also serves posix_fallocate: the kind tells a cut from an extension, and size is the end of the
// file or of the reserved range.
void log_truncate(int fd, LogKind kind, uint64_t size)
{
	on_file(fd, [&](Recorder &r, const Descriptor &d) { r.log(kind, d.inode, size); });
}

// fsync and fdatasync both end here and give the same entry. On a directory it is a sync of names,
// logged by path instead of by inode.
void log_sync(int fd)
{
	SavedErrno saved;
	Recorder &r = recorder();
	std::lock_guard<std::mutex> guard(r.lock());
	const Descriptor *d = r.descriptor(fd);
	if (d == nullptr)
		return;
	if (d->directory)
		r.log(LogKind::sync_dir, 0, 0, d->path);
	else
		r.log(LogKind::sync, d->inode, 0);
}

// Logs a name operation from path (relative to dirfd) to path2 (relative
// to dirfd2).  Either may be null.
void log_names(LogKind kind, int dirfd, const char *path, int dirfd2, const char *path2, uint32_t inode)
{
	SavedErrno saved;
	Recorder &r = recorder();
	std::lock_guard<std::mutex> guard(r.lock());
	std::string from, to;
	bool watched_from = path != nullptr && r.watched(dirfd, path, from);
	bool watched_to = path2 != nullptr && r.watched(dirfd2, path2, to);
	// The log knows only names under the watched directory, so a move across its edge has one end
	// it cannot express. With one path null, as for an unlink, the other decides alone.
	if ((path != nullptr && path2 != nullptr && watched_from != watched_to))
		r.unsupported("a name moved into or out of the watched directory");
	else if (watched_from || watched_to)
		r.log(kind, inode, 0, from, to);
}

// The inode a name stands for before a rename or link moves it; 0 for a
// directory or a file outside the run.
uint32_t inode_at(int dirfd, const char *path)
{
	Recorder &r = recorder();
	std::lock_guard<std::mutex> guard(r.lock());
	struct stat st;
	std::string relative;
	if (!r.watched(dirfd, path, relative) || !lstat_ok(full_path(dirfd, path), st) || !r.known(st))
		return 0;
	return r.inode_of(st, false);
}

void log_mkdir(int dirfd, const char *path)
{
	SavedErrno saved;
	Recorder &r = recorder();
	std::lock_guard<std::mutex> guard(r.lock());
	std::string relative;
	struct stat st;
	// The new directory is looked up after the real mkdir succeeded, and always counted as new,
	// since its inode number may have belonged to something deleted.
	if (r.watched(dirfd, path, relative) && lstat_ok(full_path(dirfd, path), st))
		r.log(LogKind::mkdir, r.inode_of(st, true), 0, relative);
}

void check_mapping(int fd, int prot, int flags)
{
	// Stores through a shared writable mapping reach the file without any call seen here. Private
	// or read-only mappings cannot change the file and need no entry.
	if (!(prot & PROT_WRITE) || !(flags & MAP_SHARED))
		return;
	on_file(fd, [&](Recorder &r, const Descriptor &d) {
		auto ends_with = [&](const std::string &suffix) {
			// The length is compared first, so that the subtraction below cannot wrap around for a
			// path shorter than the suffix.
			return d.path.size() >= suffix.size() &&
				d.path.compare(d.path.size() - suffix.size(), suffix.size(), suffix) == 0;
		};
		// SQLite's index of the log and LMDB's lock file hold no data:
		// both are made anew by the first opener after a cut.
		if (!ends_with("-shm") && !ends_with("-lock"))
			r.unsupported("a shared writable mapping of " + d.path);
	});
}

// After dup: copy stands for what fd stands for, and for nothing else.
void copy_descriptor(int fd, int copy)
{
	Recorder &r = recorder();
	if (!r.active())
		return;
	std::lock_guard<std::mutex> guard(r.lock());
	const Descriptor *d = r.descriptor(fd);
	// dup2 and dup3 silently close what copy was open on before, so an old entry under that number
	// has to go even when fd is not watched.
	if (d == nullptr) {
		r.forget(copy);
		return;
	}
	Descriptor same = *d;
	r.remember(copy, same);
}

}  // namespace

extern "C" {

// Marks go through the same lock and log as the file calls, so they stand in one order with them
// and never inside another entry. The call number travels in the value field.
__attribute__((visibility("default"))) void powercut_mark(LogKind kind, uint64_t call, const void *bytes, uint64_t size)
{
	Recorder &r = recorder();
	if (!r.active())
		return;
	std::lock_guard<std::mutex> guard(r.lock());
	r.log(kind, 0, call, {}, {}, bytes, size);
}

int open(const char *path, int flags, ...)
{
	va_list args;
	va_start(args, flags);
	mode_t mode = mode_argument(flags, args);
	va_end(args);
	REAL(open);
	OpenIntent intent = before_open(AT_FDCWD, path, flags);
	// The intent is taken first, then the real open runs, then its result is logged; after_open
	// hands back the descriptor unchanged, also when it is negative.
	return after_open(real_open(path, flags, mode), flags, intent);
}

int open64(const char *path, int flags, ...)
{
	va_list args;
	va_start(args, flags);
	mode_t mode = mode_argument(flags, args);
	va_end(args);
	return open(path, flags, mode);
}

int openat(int dirfd, const char *path, int flags, ...)
{
	va_list args;
	va_start(args, flags);
	mode_t mode = mode_argument(flags, args);
	va_end(args);
	REAL(openat);
	OpenIntent intent = before_open(dirfd, path, flags);
	return after_open(real_openat(dirfd, path, flags, mode), flags, intent);
}

int openat64(int dirfd, const char *path, int flags, ...)
{
	va_list args;
	va_start(args, flags);
	mode_t mode = mode_argument(flags, args);
	va_end(args);
	return openat(dirfd, path, flags, mode);
}

int creat(const char *path, mode_t mode)
{
	return open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

int creat64(const char *path, mode_t mode)
{
	return creat(path, mode);
}

ssize_t write(int fd, const void *bytes, size_t size)
{
	REAL(write);
	ssize_t n = real_write(fd, bytes, size);
	// Asking active() first spares a process without a log the extra lseek on each write.
	if (n > 0 && recorder().active())
		log_write(fd, bytes, n, start_of_write(fd, n));
	return n;
}

ssize_t pwrite(int fd, const void *bytes, size_t size, off_t offset)
{
	REAL(pwrite);
	ssize_t n = real_pwrite(fd, bytes, size, offset);
	log_write(fd, bytes, n, offset);
	return n;
}

ssize_t pwrite64(int fd, const void *bytes, size_t size, off64_t offset)
{
	return pwrite(fd, bytes, size, offset);
}

ssize_t writev(int fd, const iovec *iov, int count)
{
	REAL(writev);
	ssize_t n = real_writev(fd, iov, count);
	if (n > 0 && recorder().active())
		log_gathered(fd, iov, count, n, start_of_write(fd, n));
	return n;
}

ssize_t pwritev(int fd, const iovec *iov, int count, off_t offset)
{
	REAL(pwritev);
	ssize_t n = real_pwritev(fd, iov, count, offset);
	if (n > 0 && recorder().active())
		log_gathered(fd, iov, count, n, offset);
	return n;
}

ssize_t pwritev64(int fd, const iovec *iov, int count, off64_t offset)
{
	return pwritev(fd, iov, count, offset);
}

int ftruncate(int fd, off_t size) noexcept
{
	REAL(ftruncate);
	int rc = real_ftruncate(fd, size);
	if (rc == 0)
		log_truncate(fd, LogKind::truncate, static_cast<uint64_t>(size));
	return rc;
}

int ftruncate64(int fd, off64_t size) noexcept
{
	return ftruncate(fd, size);
}

int truncate(const char *path, off_t size) noexcept
{
	REAL(truncate);
	int rc = real_truncate(path, size);
	if (rc == 0 && recorder().active()) {
		// inode_at locks for itself, so it must finish before the guard below is taken.
		uint32_t inode = inode_at(AT_FDCWD, path);
		SavedErrno saved;
		Recorder &r = recorder();
		std::lock_guard<std::mutex> guard(r.lock());
		std::string relative;
		if (r.watched(AT_FDCWD, path, relative))
			r.log(LogKind::truncate, inode, static_cast<uint64_t>(size), relative);
	}
	return rc;
}

int fallocate(int fd, int mode, off_t offset, off_t length)
{
	REAL(fallocate);
	int rc = real_fallocate(fd, mode, offset, length);
	if (rc == 0)
		on_file(fd, [&](Recorder &r, const Descriptor &d) {
			if (mode == 0)
				r.log(LogKind::extend, d.inode, static_cast<uint64_t>(offset + length));
			else
				r.unsupported("fallocate with mode " + std::to_string(mode) + " on " + d.path);
		});
	return rc;
}

int posix_fallocate(int fd, off_t offset, off_t length)
{
	REAL(posix_fallocate);
	int rc = real_posix_fallocate(fd, offset, length);
	// posix_fallocate returns the error number itself, so 0 is its only success.
	if (rc == 0)
		log_truncate(fd, LogKind::extend, static_cast<uint64_t>(offset + length));
	return rc;
}

int posix_fallocate64(int fd, off64_t offset, off64_t length)
{
	return posix_fallocate(fd, offset, length);
}

int fsync(int fd)
{
	REAL(fsync);
	int rc = real_fsync(fd);
	// A sync that failed is not logged, so it makes nothing durable in the replay.
	if (rc == 0 && recorder().active())
		log_sync(fd);
	return rc;
}

int fdatasync(int fd)
{
	REAL(fdatasync);
	int rc = real_fdatasync(fd);
	if (rc == 0 && recorder().active())
		log_sync(fd);
	return rc;
}

void sync() noexcept
{
	REAL(sync);
	real_sync();
	Recorder &r = recorder();
	if (!r.active())
		return;
	std::lock_guard<std::mutex> guard(r.lock());
	r.log(LogKind::sync_all, 0, 0);
}

int syncfs(int fd) noexcept
{
	REAL(syncfs);
	int rc = real_syncfs(fd);
	Recorder &r = recorder();
	if (rc == 0 && r.active()) {
		SavedErrno saved;
		std::lock_guard<std::mutex> guard(r.lock());
		r.log(LogKind::sync_all, 0, 0);
	}
	return rc;
}

int close(int fd)
{
	REAL(close);
	if (recorder().active()) {
		Recorder &r = recorder();
		std::lock_guard<std::mutex> guard(r.lock());
		const Descriptor *d = r.descriptor(fd);
		if (d != nullptr && !d->directory)
			r.log(LogKind::close, d->inode, 0);
		// Forgotten before the real close: once the kernel frees the number, another thread may
		// open a file under it, and a later erase would remove that new entry.
		r.forget(fd);
	}
	return real_close(fd);
}

int dup(int fd) noexcept
{
	REAL(dup);
	int copy = real_dup(fd);
	if (copy >= 0)
		copy_descriptor(fd, copy);
	return copy;
}

int dup2(int fd, int copy) noexcept
{
	REAL(dup2);
	int rc = real_dup2(fd, copy);
	// With equal numbers dup2 changes nothing, so what is remembered stays as it is.
	if (rc >= 0 && fd != copy)
		copy_descriptor(fd, rc);
	return rc;
}

int dup3(int fd, int copy, int flags) noexcept
{
	REAL(dup3);
	int rc = real_dup3(fd, copy, flags);
	if (rc >= 0)
		copy_descriptor(fd, rc);
	return rc;
}

int rename(const char *from, const char *to) noexcept
{
	REAL(rename);
	// Read before the rename, while from still names the file.
	uint32_t inode = inode_at(AT_FDCWD, from);
	int rc = real_rename(from, to);
	if (rc == 0)
		log_names(LogKind::rename, AT_FDCWD, from, AT_FDCWD, to, inode);
	return rc;
}

int renameat(int fromfd, const char *from, int tofd, const char *to) noexcept
{
	REAL(renameat);
	uint32_t inode = inode_at(fromfd, from);
	int rc = real_renameat(fromfd, from, tofd, to);
	if (rc == 0)
		log_names(LogKind::rename, fromfd, from, tofd, to, inode);
	return rc;
}

int renameat2(int fromfd, const char *from, int tofd, const char *to, unsigned int flags) noexcept
{
	REAL(renameat2);
	uint32_t inode = inode_at(fromfd, from);
	int rc = real_renameat2(fromfd, from, tofd, to, flags);
	if (rc == 0)
		log_names(LogKind::rename, fromfd, from, tofd, to, inode);
	return rc;
}

int link(const char *from, const char *to) noexcept
{
	REAL(link);
	uint32_t inode = inode_at(AT_FDCWD, from);
	int rc = real_link(from, to);
	if (rc == 0)
		log_names(LogKind::link, AT_FDCWD, from, AT_FDCWD, to, inode);
	return rc;
}

int linkat(int fromfd, const char *from, int tofd, const char *to, int flags) noexcept
{
	REAL(linkat);
	uint32_t inode = 0;
	// With AT_EMPTY_PATH and an empty name, fromfd itself is the file to link, the way a file
	// opened with O_TMPFILE can get its name. The number then comes from the remembered
	// descriptor, as there is no path to look up.
	bool by_descriptor = (flags & AT_EMPTY_PATH) && from[0] == '\0';
	if (by_descriptor) {
		std::lock_guard<std::mutex> guard(recorder().lock());
		const Descriptor *d = recorder().descriptor(fromfd);
		inode = d != nullptr ? d->inode : 0;
	} else {
		inode = inode_at(fromfd, from);
	}
	int rc = real_linkat(fromfd, from, tofd, to, flags);
	// The source is passed as null, so the entry holds the new name alone and the inode tells
	// which file it stands for.
	if (rc == 0)
		log_names(LogKind::link, AT_FDCWD, nullptr, tofd, to, inode);
	return rc;
}

int unlink(const char *path) noexcept
{
	REAL(unlink);
	int rc = real_unlink(path);
	// The inode is left at 0: the entry names what goes away by its path. rmdir and unlinkat log
	// the same kind.
	if (rc == 0)
		log_names(LogKind::unlink, AT_FDCWD, path, AT_FDCWD, nullptr, 0);
	return rc;
}

int rmdir(const char *path) noexcept
{
	REAL(rmdir);
	int rc = real_rmdir(path);
	if (rc == 0)
		log_names(LogKind::unlink, AT_FDCWD, path, AT_FDCWD, nullptr, 0);
	return rc;
}

int unlinkat(int dirfd, const char *path, int flags) noexcept
{
	REAL(unlinkat);
	int rc = real_unlinkat(dirfd, path, flags);
	if (rc == 0)
		log_names(LogKind::unlink, dirfd, path, AT_FDCWD, nullptr, 0);
	return rc;
}

int mkdir(const char *path, mode_t mode) noexcept
{
	REAL(mkdir);
	int rc = real_mkdir(path, mode);
	if (rc == 0)
		log_mkdir(AT_FDCWD, path);
	return rc;
}

int mkdirat(int dirfd, const char *path, mode_t mode) noexcept
{
	REAL(mkdirat);
	int rc = real_mkdirat(dirfd, path, mode);
	if (rc == 0)
		log_mkdir(dirfd, path);
	return rc;
}

void *mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset) noexcept
{
	REAL(mmap);
	void *p = real_mmap(addr, length, prot, flags, fd, offset);
	// An anonymous mapping usually comes with fd -1 and has no file to check.
	if (p != MAP_FAILED && fd >= 0 && recorder().active())
		check_mapping(fd, prot, flags);
	return p;
}

void *mmap64(void *addr, size_t length, int prot, int flags, int fd, off64_t offset) noexcept
{
	return mmap(addr, length, prot, flags, fd, offset);
}

}  // extern "C"
