// SPDX-License-Identifier: MIT
// Finding the file a path names, as open(2) would, and the name SQLite
// is given for it: absolute and free of symbolic links, so that every
// connection on the file, in any process, agrees on the journal, log and
// index beside it.  A name longer than SQLite takes reaches the directory
// through its descriptor.  The library's VFS is SQLite's unix one, which
// takes those names as they are given.
#include "file_target.h"

#include "../kit/engine_kit.h"

#include <sqlite3.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <unistd.h>

namespace {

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

// A reader's connection opens a log that is there and never makes one:
// SQLite would make it beside a database in WAL mode that has none.
int open_making_no_log(sqlite3_vfs *vfs, sqlite3_filename name, sqlite3_file *file, int flags, int *out)
{
	if (flags & SQLITE_OPEN_WAL)
		flags &= ~SQLITE_OPEN_CREATE;
	return unix_vfs()->xOpen(vfs, name, file, flags, out);
}

sqlite3_vfs writer_vfs, reader_vfs;

const char *register_vfs(sqlite3_vfs &vfs, const char *name) noexcept
{
	if (unix_vfs() == nullptr)
		return nullptr;
	vfs = *unix_vfs();
	vfs.pNext = nullptr;
	vfs.zName = name;
	vfs.xFullPathname = as_given;
	if (&vfs == &reader_vfs)
		vfs.xOpen = open_making_no_log;
	return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK ? vfs.zName : nullptr;
}

}  // namespace

const char *file_vfs_name() noexcept
{
	static const char *name = register_vfs(writer_vfs, "ndbm-unix");
	return name;
}

const char *reader_vfs_name() noexcept
{
	static const char *name = register_vfs(reader_vfs, "ndbm-unix-reader");
	return name;
}

bool is_library_vfs(const sqlite3_vfs *vfs) noexcept
{
	return vfs != nullptr &&
		((vfs == &writer_vfs && file_vfs_name() != nullptr) ||
			(vfs == &reader_vfs && reader_vfs_name() != nullptr));
}

std::string sqlite_uri(const std::string &sqlite_name, const char *query)
{
	std::string uri = "file:";
	for (char c : sqlite_name) {
		if (c == '%' || c == '?' || c == '#')
			uri += c == '%' ? "%25" : c == '?' ? "%3f" : "%23";
		else
			uri += c;
	}
	return uri + "?" + query;
}

int find_target(const char *path, int open_flags, FileTarget &target)
{
	FileLocation place;
	int err = locate_in_directory(path, open_flags, place);
	target.dir = Descriptor(place.dir);
	if (err != 0)
		return err;
	target.name = std::move(place.name);
	if (target.name.size() + longest_suffix > NAME_MAX)
		return ENAMETOOLONG;
	if (unix_vfs() != nullptr &&
		place.path.size() + longest_suffix <= static_cast<size_t>(unix_vfs()->mxPathname)) {
		target.sqlite_name = std::move(place.path);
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
