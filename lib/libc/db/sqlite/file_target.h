// SPDX-License-Identifier: MIT
// Where a database file is: the directory it is in, held open, and its
// name there, found by following the path as open(2) does; and the name
// SQLite opens it by, which puts the journal, log and index beside it.
#pragma once

#include "sqlite_handles.h"

#include <sqlite3.h>

#include <string>

// The files SQLite keeps beside a database, by what it appends to the
// database's name.
inline constexpr const char *companion_suffixes[] = {"-journal", "-wal", "-shm"};
// And the library's own, the mark that says whose the log and index are
// (file_companions.h).
inline constexpr const char mark_suffix[] = "-ndbm";

struct FileTarget {
	Descriptor dir;           // the directory, opened with O_PATH
	std::string name;         // the file's name in dir; not a symbolic link
	std::string sqlite_name;  // absolute, free of symbolic links, within SQLite's limit
};

// Finds the file path names for an open with open_flags: symbolic links
// in the path are followed, the last one too unless O_NOFOLLOW (ELOOP)
// or O_CREAT with O_EXCL (EEXIST) was given.  The file itself need not
// exist.  Returns 0 or the errno open(2) would report.  When the whole
// name is longer than SQLite takes, sqlite_name reaches the directory
// through dir, which must then stay open as long as the connection.
int find_target(const char *path, int open_flags, FileTarget &target);

// The SQLite VFS to open sqlite_name with: the system's, taking names as
// they are given.  Null when SQLite has no unix VFS.  A reader's makes no
// log beside a database.
const char *file_vfs_name() noexcept;
const char *reader_vfs_name() noexcept;
// Whether vfs is one of the two, as SQLite's unix VFS lays its files out.
bool is_library_vfs(const sqlite3_vfs *vfs) noexcept;

// The SQLite URI of the file sqlite_name, with the query query.
std::string sqlite_uri(const std::string &sqlite_name, const char *query);
