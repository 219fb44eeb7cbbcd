// SPDX-License-Identifier: MIT
// Making a new database file: its bytes, made once in memory; putting
// them in place whole, so that no process ever opens a file half made
// and no failure removes a file it did not make; and replacing a foreign
// or damaged file with them in place, for an open with O_TRUNC.
#pragma once

#include "file_handle.h"
#include "file_layout.h"
#include "file_target.h"

#include <string>
#include <sys/stat.h>

// The bytes of a new database of this library, with nothing in it, in
// WAL mode from birth.  Throws OpenRefused or std::bad_alloc.
std::string new_database_image();

// Writes image to a file of a temporary name in target's directory,
// syncs it, puts it in place with put_database_in_place unless a file of
// that name has appeared meanwhile (EEXIST), and syncs the directory
// where the caller may read it.  The new file has file_mode less the
// umask; one the caller could not open with access (O_RDONLY or O_RDWR)
// is removed before it is put in place.  Returns 0 or an errno.
int publish_database(const FileTarget &target, const std::string &image, mode_t file_mode, int access);

// Renames the database file from in directory dir to to and gives it a
// log, index and mark of its own (file_companions.h), removing the
// journal, log, index and mark beside to, which are another database's:
// an earlier database's of that name, or, with replace, the replaced
// one's, whose handles keep their own.  Without replace it replaces
// nothing (EEXIST when to exists); with replace, a database of this
// library but nothing else (EINVAL).  directory is dir as SQLite is given
// it, ending in "/".  No descriptor of the process may be open on from:
// SQLite locks it.  from may have a mode its owner may not write; it
// keeps that mode.  Returns 0 or an errno.
int put_database_in_place(
	int dir, const std::string &directory, const std::string &from, const std::string &to, bool replace);

// Whether a staged database may be made for target's name, which holds a
// file: one that a publish with DB_PUBLISH_REPLACE would replace.
bool stageable_over(const FileTarget &target);

// The directory of target as SQLite is given it, ending in "/".
std::string directory_name(const FileTarget &target);

// Takes SQLite's exclusive lock on the file conn has open, whatever the
// file holds, waiting wait_ms as for any lock, and points locked at the
// file.  While the lock is held no other connection, in any process,
// reads or writes the file or has its log open.  It goes with the
// connection, or with xUnlock; a failure leaves no lock.
int lock_exclusively(sqlite3 *conn, sqlite3_file **locked, unsigned wait_ms = default_wait_ms);

// Whether the file sqlite_name begins with SQLite's header and carries
// this library's mark, read through SQLite, without a lock.  Those bytes
// are the same in every version of the first page, so a checkpoint
// writing it meanwhile, or one cut short, changes nothing of what is
// read.
bool marked_as_ours(const std::string &sqlite_name);

// Whether a file without a log beside it is plainly someone else's,
// found without making a log: an ordinary connection to a file in WAL
// mode would make its log and index beside it.
bool foreign_without_log(const FileTarget &target);

// Replaces a foreign or damaged file with image, in place, under SQLite's
// exclusive lock, unless another process has meanwhile made it a sound
// database of this library.  Throws OpenRefused on failure.
void replace_foreign(const FileTarget &target, const std::string &image);
