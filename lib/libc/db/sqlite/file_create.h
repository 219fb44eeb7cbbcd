// SPDX-License-Identifier: MIT
// Putting a new database file in place whole, so that no process ever
// opens one half made and no failure removes a file it did not make.
#pragma once

#include "file_target.h"

#include <string>
#include <sys/stat.h>

// Writes image to a file of a temporary name in target's directory,
// syncs it, renames it to target's name unless a file of that name has
// appeared meanwhile (EEXIST), and syncs the directory where the caller
// may read it.  The new file has file_mode less the umask; one the caller
// could not open with access (O_RDONLY or O_RDWR) is removed before it
// is put in place.  Returns 0 or an errno.
int publish_database(const FileTarget &target, const std::string &image, mode_t file_mode, int access);

// Renames from to to, both in dir, unless a file named to exists
// (EEXIST).  Returns 0, and from is gone, or an errno.
int rename_without_replacing(int dir, const char *from, const char *to);

// Makes the names in dir durable.  Returns 0 or an errno.
int sync_directory(int dir);
