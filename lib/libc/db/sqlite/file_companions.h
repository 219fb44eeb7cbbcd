// SPDX-License-Identifier: MIT
// The log and index beside a database's name, and whose they are.
//
// SQLite finds a database's log and index (NAME-wal, NAME-shm) by the
// database's name.  After a rename over a database, the file now at the
// name would take the log and index of the one it replaced, which that
// one's handles still use, and each would read and write the other's
// pages.  So a third file lies beside them: NAME-ndbm, the mark, a line
// of text that says which database file the log and index belong to (its
// inode, and its birth time where the file system keeps one) and which
// files they are (their inodes), replaced whole by a rename.
//
// The log and index at a name are, for the database file there:
//   ours     the mark names this file, and names both files, which are there
//   theirs   the mark names the files there, and another database file:
//            one that the name no longer reaches
//   unknown  anything else: no mark, or one that names other files, as an
//            earlier version of the library left them, or a copy of the
//            database and its files made together; taken as the database's
//            own, as SQLite takes them
// and complete when both are there.
//
// Invariant: the log, the index and the mark are made, and the files of
// another database removed, only under SQLite's exclusive lock on the
// database file at the name (make_companions), by a writer or by the
// creator of the file, or a reader that could be either; no other reader
// makes or removes any.  So while a process holds a shared lock on a
// database file whose log and index are not complete, or are theirs, no
// handle of the library writes to its log, and no checkpoint changes the
// file.  Whoever changes the names beside a database also holds the
// directory's lock (NameLock) and looks, under it, that the name still
// reaches the file it locked: the exclusive locks of two files that had
// the name in turn, one renamed over the other, would not keep each
// other's makers apart.  Whoever looks at the names holds that lock
// shared (look_beside), and so does a connection's first read, in which
// SQLite opens the log and index by name, after looking that the name
// still reaches its file and what lies beside it is usable
// (file_connect.cpp): else a maker's changes between SQLite's opening the
// log and its opening the index could give it one database's log and
// another's index, and SQLite would rebuild the one index from the other
// database's log.
#pragma once

#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

// A database file as the mark names it.
struct FileIdentity {
	dev_t dev = 0;
	ino_t ino = 0;
	uint64_t birth_ns = 0;  // 0 where the file system keeps no birth time
};

// The identity of the file open on fd, or of name in dir (not followed):
// 0 or an errno.
int identity_of(int fd, FileIdentity &out) noexcept;
int identity_of(int dir, const std::string &name, FileIdentity &out) noexcept;

enum class Owner { ours, theirs, unknown };

// What lies beside a database's name.
struct Companions {
	bool log = false, index = false, journal = false;
	ino_t log_ino = 0, index_ino = 0;
	off_t log_size = 0;
	Owner owner = Owner::unknown;

	bool complete() const noexcept { return log && index; }
	// SQLite may use them for the database: complete, and not another's.
	bool usable() const noexcept { return complete() && owner != Owner::theirs; }
	// The log holds frames, which a reader of the file alone would miss.
	bool log_has_frames() const noexcept;
};

class NameLock;

// Looks beside name in dir, for the database file db, under the
// directory's NameLock, shared: the files a maker left, never a moment of
// its changing them, which could pair one database's log with another's
// index.  Or under the NameLock the caller holds.
Companions look_beside(int dir, const std::string &name, const FileIdentity &db);
Companions look_beside(int dir, const std::string &name, const FileIdentity &db, const NameLock &held);

// For a caller holding SQLite's exclusive lock on db, the database file
// name in dir, with the stat st, and the directory's NameLock: removes
// the log and index when they are theirs, makes those missing, empty,
// with the file's mode and its owner write permission (and, as root, its
// owner and group), and marks them as db's.  Syncs the directory.
// Returns 0 or an errno.
int make_companions(
	int dir, const std::string &name, const struct stat &st, const FileIdentity &db, const NameLock &held);

// Marks the log and index there as db's, the file name in dir with the
// stat st, for a caller holding the lock: 0 or an errno.
int mark_companions(int dir, const std::string &name, const struct stat &st, const FileIdentity &db);

// Removes the mark, log and index beside name in dir, for a caller that
// may make them (make_companions) and found them another database's:
// 0 or an errno.
int remove_theirs(int dir, const std::string &name) noexcept;

// Removes the journal, log, index and mark beside name in dir.
void remove_companions(int dir, const std::string &name) noexcept;

// flock(2) on the directory dir: exclusive for the changes to the names
// in it that file_companions.h describes, shared for a connection whose
// SQLite opens the log and index by name, so that no change falls between
// its looking at them and its opening them; taken after SQLite's lock on
// the database, and held for moments.  A directory the process may not
// read cannot be locked so, and is not.
class NameLock {
public:
	enum class Share { exclusive, shared };
	explicit NameLock(int dir, Share share = Share::exclusive) noexcept;
	NameLock(const NameLock &) = delete;
	NameLock &operator=(const NameLock &) = delete;
	~NameLock();

private:
	int fd_;
};

// Whether the file name in dir is still the one identified: it was not
// replaced, renamed or removed.
bool still_named(int dir, const std::string &name, const FileIdentity &db) noexcept;
