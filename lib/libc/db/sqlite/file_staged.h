// SPDX-License-Identifier: MIT
// Staged databases (file_staged.cpp): the engine's db_open_staged and
// db_publish, and the close of a staged handle.
#pragma once

#include "file_handle.h"

DB *file_open_staged(const char *path, mode_t file_mode) noexcept;
int file_publish(DB *db, unsigned int flags) noexcept;
// The close of a staged handle, after its snapshot is let go: frees the
// handle and removes the staging file and those beside it.
int discard_staged(FileDb *f) noexcept;
