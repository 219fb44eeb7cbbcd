// SPDX-License-Identifier: MIT
// Making a new database's bytes, and replacing a foreign or damaged file
// with them in place.
#pragma once

#include "file_target.h"

#include <string>

// The bytes of a new database of this library, with nothing in it, in
// WAL mode from birth.
std::string file_new_image();

// Whether a file without a log beside it is plainly someone else's,
// found without making a log: an ordinary connection to a file in WAL
// mode would make its log and index beside it.
bool file_foreign_without_log(const FileTarget &target);

// Replaces a foreign or damaged file with image, in place, under SQLite's
// exclusive lock, unless another process has meanwhile made it a sound
// database of this library.  Throws OpenError on failure.
void file_replace_foreign(const FileTarget &target, const std::string &image);
