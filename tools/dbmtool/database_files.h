// SPDX-License-Identifier: MIT
// The files the library keeps a database in, as it names them
// (db_resolve_file): the database's own file and those its engine keeps
// beside it, such as SQLite's log and LMDB's lock file.  dbmtool writes
// over none of them, and names the one that keeps the library from
// opening a database.
#pragma once

#include "database.h"

#include <string>
#include <vector>

struct DatabaseFile {
	std::string path;  // absolute, through the real path of its directory
	std::string kind;  // "database", "log", "lock file"...
};

// The files of the database, its own first; none for an engine that
// keeps none, or when the library cannot say (a directory that does not
// exist).
std::vector<DatabaseFile> database_files(const DatabaseName &name);

// Throws a Failure about operand, a file a command is to write, when it
// is one of the database's files: the same file (device and inode), or,
// for one that does not exist yet, the same name in the same directory,
// after the symbolic links of operand are followed.
void refuse_database_file(const DatabaseName &name, const std::string &operand);

// Why the library refuses the files beside the database, when one of
// them is of a kind it refuses (a symbolic link, not a regular file, a
// file of two names): "its log x.db-wal is a symbolic link"; or "".
std::string companion_fault(const DatabaseName &name);
