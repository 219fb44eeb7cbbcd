// SPDX-License-Identifier: MIT
// Finding the file a path names, as open(2) would, and the name SQLite
// is given for it: absolute and free of symbolic links, so that every
// connection on the file, in any process, agrees on the journal, log and
// index beside it.  A name longer than SQLite takes reaches the directory
// through its descriptor.  The library's VFS is SQLite's unix one, which
// takes those names as they are given.
#include "file_target.h"

#include <sqlite3.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

// How many symbolic links one path may pass through, as in Linux.
constexpr int most_links = 40;
// The longest suffix SQLite puts after a database's name.
constexpr size_t longest_suffix = sizeof "-journal" - 1;

sqlite3_vfs *unix_vfs() noexcept
{
	static sqlite3_vfs *vfs = sqlite3_vfs_find("unix");
	return vfs;
}

// The names the library gives SQLite are absolute and already resolved;
// SQLite's own resolution would follow the /proc/self/fd link of a long
// name back to a path longer than it takes.
int as_given(sqlite3_vfs *vfs, const char *name, int size, char *out)
{
	size_t length = std::strlen(name);
	if (name[0] != '/')
		return unix_vfs()->xFullPathname(vfs, name, size, out);
	if (length >= static_cast<size_t>(size))
		return SQLITE_CANTOPEN;
	std::memcpy(out, name, length + 1);
	return SQLITE_OK;
}

const char *register_vfs() noexcept
{
	static sqlite3_vfs vfs;
	if (unix_vfs() == nullptr)
		return nullptr;
	vfs = *unix_vfs();
	vfs.pNext = nullptr;
	vfs.zName = "ndbm-unix";
	vfs.xFullPathname = as_given;
	return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK ? vfs.zName : nullptr;
}

// The path up to and with its last '/', or "./".
std::string directory_part(const std::string &path)
{
	size_t slash = path.find_last_of('/');
	return slash == std::string::npos ? "./" : path.substr(0, slash + 1);
}

int read_link(const std::string &path, std::string &target)
{
	char buffer[PATH_MAX];
	ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
	if (n < 0)
		return errno;
	if (static_cast<size_t>(n) == sizeof buffer)
		return ENAMETOOLONG;
	target.assign(buffer, static_cast<size_t>(n));
	return 0;
}

// Follows the symbolic links of the last component of path, as open(2).
int follow_links(std::string &path, int open_flags)
{
	for (int links = 0;; links++) {
		struct stat st;
		if (lstat(path.c_str(), &st) != 0)
			return errno == ENOENT ? 0 : errno;
		if (!S_ISLNK(st.st_mode))
			return 0;
		if ((open_flags & O_CREAT) && (open_flags & O_EXCL))
			return EEXIST;
		if ((open_flags & O_NOFOLLOW) || links == most_links)
			return ELOOP;
		std::string link;
		if (int err = read_link(path, link))
			return err;
		if (link.empty())
			return ENOENT;
		path = link[0] == '/' ? link : directory_part(path) + link;
	}
}

}  // namespace

const char *file_vfs_name() noexcept
{
	static const char *name = register_vfs();
	return name;
}

int find_target(const char *path, int open_flags, FileTarget &target)
{
	std::string file = path;
	if (file.empty())
		return ENOENT;
	if (file.back() == '/') {
		struct stat st;
		if (stat(file.c_str(), &st) != 0)
			return errno;
		return S_ISDIR(st.st_mode) ? EISDIR : ENOTDIR;
	}
	if (int err = follow_links(file, open_flags))
		return err;
	std::string dir = directory_part(file);
	size_t slash = file.find_last_of('/');
	target.name = slash == std::string::npos ? file : file.substr(slash + 1);
	if (target.name.size() + longest_suffix > NAME_MAX)
		return ENAMETOOLONG;
	char canonical[PATH_MAX];
	if (realpath(dir.c_str(), canonical) == nullptr)
		return errno;
	target.dir = Descriptor(open(canonical, O_PATH | O_DIRECTORY | O_CLOEXEC));
	if (target.dir.get() < 0)
		return errno;
	std::string full = std::string(canonical) + (canonical[1] == '\0' ? "" : "/") + target.name;
	if (unix_vfs() != nullptr && full.size() + longest_suffix <= static_cast<size_t>(unix_vfs()->mxPathname)) {
		target.sqlite_name = full;
		return 0;
	}
	// SQLite takes names of up to a few hundred bytes: a longer one is
	// given as the directory by its descriptor, and the file's name in it.
	std::string by_descriptor = "/proc/self/fd/" + std::to_string(target.dir.get());
	if (access(by_descriptor.c_str(), F_OK) != 0)
		return ENAMETOOLONG;
	target.sqlite_name = by_descriptor + "/" + target.name;
	return 0;
}
