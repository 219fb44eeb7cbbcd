// Putting a new database file in place whole, so that no process ever
// opens one half made and no failure removes a file it did not make.
#pragma once

#include "file_target.h"

#include <string>
#include <sys/stat.h>

// Writes image to a file of a temporary name in target's directory,
// syncs it, renames it to target's name and syncs the directory (where
// the caller may read it).  The new file has file_mode less the umask;
// when it replaces the file described by replaced, that file's
// permissions and, where the caller may set it, its owner.  A file that
// the caller could not open with access (O_RDONLY or O_RDWR) is removed
// before it is put in place.  Without replaced, a file that has appeared
// under target's name meanwhile is left alone: EEXIST.  Returns 0 or an
// errno.
int publish_database(const FileTarget &target, const std::string &image, mode_t file_mode,
	int access, const struct stat *replaced);
