// SPDX-License-Identifier: MIT
// Staged databases (file_staged.cpp): besides FileDb's open_staged and
// publish, the close of a staged handle.
#pragma once

#include "file_handle.h"

// The close of a staged handle, after its snapshot is let go: frees the
// handle and removes the staging file and those beside it.
int discard_staged(FileDb *f) noexcept;
