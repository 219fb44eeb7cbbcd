// SPDX-License-Identifier: MIT
// LMDB's lock file, NAME.db-lock beside the data file: LMDB finds it by
// name, and every user of the data file must use the same one, writing
// its reader slot there; users of two data files must never share one.
//
// Who makes it, and how.  The lock file is made by the data file's owner
// (or root), under a temporary name, with the data file's owner and
// group and, for each of the owner, group and others, read and write
// where the data file gives read (0644 gives 0666, 0640 gives 0660, 0444
// gives 0666), and then given its name: every user who may read the
// database may write its reader slot, as LMDB requires, and no one else
// may.  Such a user can disturb the others' reads and writes (hold
// LMDB's writer mutex, change the table), as with any LMDB database:
// the users of one database trust each other that far.  The creator of a
// database makes it at once, and so does db_publish; another user who
// finds none makes none (a file of theirs would be theirs to change, and
// could lock the owner out) and fails with EACCES, as does anyone who
// may not open it for writing.  An owner who finds the file with another
// mode or group, or owned by another user and used by no one, as an
// earlier version of this library left it, puts it right or replaces it.
//
// Whose it is.  Every environment holds, for its life, an
// open-file-description read lock on one byte of the lock file chosen
// by the identity of its data file (a mark, far past LMDB's own locks),
// through a descriptor of this library's own, which stays open until
// LMDB's environment has closed: closing a descriptor of the file would
// drop LMDB's own record locks on it.  An opener looks at the marks: the
// mark of its data file means that file's users are there, and it joins
// them; only marks of other files (users of a file that has since lost
// the name, by a rename over it) mean the lock file is theirs, and it
// makes a new one and renames it over the name, so that those users go
// on with the old one and the new data file's users start on a new one.
// Openers take turns over this, from looking at the lock file to LMDB's
// open of it, with flock(2) on the lock file (the setup lock); a lock
// file is replaced only by its setup lock's holder, and only while the
// opener's data file still has the name.
#pragma once

#include "../kit/engine_kit.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

// A lock file an environment of this process holds, and its data file.
struct HeldLockFile {
	dev_t dev;
	ino_t ino;
	int fd;  // the environment's descriptor of it
	dev_t data_dev;
	ino_t data_ino;
};

// This library's descriptor of the lock file of one environment.
struct LockFile {
	int fd = -1;
	dev_t dev = 0;
	ino_t ino = 0;
	// As it was opened, before the setup lock: its owner, group and mode
	// change only under the setup lock, and only to be put right.
	struct stat status {};
	bool borrowed = false;    // fd belongs to another environment of this process
	bool made = false;        // this open made it
	bool setting_up = false;  // the setup lock is held
	bool absent = false;      // none on a read-only file system: LMDB reads without
};

// Makes the lock file of the data file data at loc ready for an
// environment: 0 with lock's descriptor open read-write (or absent set,
// for a reader on a read-only file system), the setup lock held and the
// data file's mark taken; else an errno: EAGAIN when the data file no
// longer has the name, EACCES when the process may not use or make the
// lock file, EINVAL for one that is no regular file of one name.  held
// lists the lock files of this process's environments.  A lock that
// comes in holding the setup lock on the file at the name goes on from
// there.
int take_lock_file(const FileLocation &loc, const struct stat &data, const std::vector<HeldLockFile> &held,
	LockFile &lock) noexcept;
// Holds the setup lock of the lock file at loc's name, when there is one
// this process may read: 0, or an errno.  For db_publish, before it
// renames a new data file over the old.
int hold_lock_file(const FileLocation &loc, const std::vector<HeldLockFile> &held, LockFile &lock) noexcept;
// Gives the lock file of an environment that opened, when it is the
// process's own (or the process is root), the owner, group and mode a
// lock file of data has; a file the open was refused on is left as it is.
void put_lock_file_right(const LockFile &lock, const struct stat &data) noexcept;
// Whether the lock file at loc's name is still lock's.
bool lock_file_named(const FileLocation &loc, const LockFile &lock) noexcept;
// Removes the lock file this open made, once the open was refused; the
// setup lock keeps every other opener off it meanwhile.
void remove_made_lock_file(const FileLocation &loc, LockFile &lock) noexcept;
// Lets the setup lock go; the mark stays while the descriptor is open.
void end_lock_setup(LockFile &lock) noexcept;
// Closes this library's descriptor, after LMDB's environment closed;
// one borrowed is left alone.
void close_lock_file(LockFile &lock) noexcept;
