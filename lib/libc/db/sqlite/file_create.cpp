// SPDX-License-Identifier: MIT
#include "file_create.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <time.h>

namespace {

// A file of a temporary name the library made, removed with its owner
// unless it was renamed away.
class TempFile {
public:
	explicit TempFile(int dir) noexcept : dir_(dir) {}
	TempFile(const TempFile &) = delete;
	TempFile &operator=(const TempFile &) = delete;
	~TempFile()
	{
		if (!name_.empty())
			unlinkat(dir_, name_.c_str(), 0);
	}

	int create(mode_t file_mode)
	{
		static std::atomic<unsigned> made{0};
		for (int tries = 0; tries < 100; tries++) {
			struct timespec now;
			clock_gettime(CLOCK_MONOTONIC, &now);
			char name[64];
			std::snprintf(name, sizeof name, ".ndbm-%ld-%u-%ld", static_cast<long>(getpid()),
				made.fetch_add(1), static_cast<long>(now.tv_nsec));
			fd_ = Descriptor(openat(dir_, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file_mode));
			if (fd_.get() >= 0) {
				name_ = name;
				return 0;
			}
			if (errno != EEXIST)
				return errno;
		}
		return EEXIST;
	}

	int fd() const noexcept { return fd_.get(); }
	const std::string &name() const noexcept { return name_; }
	void renamed() noexcept { name_.clear(); }

private:
	int dir_;
	std::string name_;
	Descriptor fd_;
};

int write_all(int fd, const std::string &bytes)
{
	size_t done = 0;
	while (done < bytes.size()) {
		ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return n < 0 ? errno : EIO;
		done += static_cast<size_t>(n);
	}
	return fsync(fd) == 0 ? 0 : errno;
}

int put_in_place(const FileTarget &target, TempFile &temp)
{
	int err = rename_without_replacing(target.dir.get(), temp.name().c_str(), target.name.c_str());
	if (err == 0)
		temp.renamed();
	return err;
}

}  // namespace

int rename_without_replacing(int dir, const char *from, const char *to)
{
	if (renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0)
		return 0;
	if (errno != EINVAL && errno != ENOSYS)
		return errno;
	// A system that cannot rename without replacing: a second link, which
	// fails the same way if the name exists, then the first goes.  For
	// that moment the file has two names, and an open of it then fails
	// with EMLINK.
	if (linkat(dir, from, dir, to, 0) != 0)
		return errno;
	unlinkat(dir, from, 0);
	return 0;
}

// A directory the caller may not read cannot be synced; there, as for
// any file made in it, the name is as durable as the file system makes
// it.
int sync_directory(int dir)
{
	Descriptor readable(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (readable.get() < 0)
		return errno == EACCES ? 0 : errno;
	return fsync(readable.get()) == 0 ? 0 : errno;
}

int publish_database(const FileTarget &target, const std::string &image, mode_t file_mode, int access)
{
	TempFile temp(target.dir.get());
	if (int err = temp.create(file_mode))
		return err;
	if (int err = write_all(temp.fd(), image))
		return err;
	Descriptor opened(openat(target.dir.get(), temp.name().c_str(), access | O_NOFOLLOW | O_CLOEXEC));
	if (opened.get() < 0)
		return errno;
	if (int err = put_in_place(target, temp))
		return err;
	return sync_directory(target.dir.get());
}
