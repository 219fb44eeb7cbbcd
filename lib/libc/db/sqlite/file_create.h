// SPDX-License-Identifier: MIT
// Making a new database file: its bytes, made once in memory; putting
// them in place whole, so that no process ever opens a file half made
// and no failure removes a file it did not make; and replacing a foreign
// or damaged file with them in place, for an open with O_TRUNC.
#pragma once

#include "file_target.h"

#include <string>
#include <sys/stat.h>

// The bytes of a new database of this library, with nothing in it, in
// WAL mode from birth.  Throws OpenError or std::bad_alloc.
std::string new_database_image();

// Writes image to a file of a temporary name in target's directory,
// syncs it, renames it to target's name unless a file of that name has
// appeared meanwhile (EEXIST), and syncs the directory where the caller
// may read it.  The new file has file_mode less the umask; one the caller
// could not open with access (O_RDONLY or O_RDWR) is removed before it
// is put in place.  Returns 0 or an errno.
int publish_database(const FileTarget &target, const std::string &image, mode_t file_mode, int access);

// Whether a file without a log beside it is plainly someone else's,
// found without making a log: an ordinary connection to a file in WAL
// mode would make its log and index beside it.
bool foreign_without_log(const FileTarget &target);

// Replaces a foreign or damaged file with image, in place, under SQLite's
// exclusive lock, unless another process has meanwhile made it a sound
// database of this library.  Throws OpenError on failure.
void replace_foreign(const FileTarget &target, const std::string &image);

