// SPDX-License-Identifier: MIT
// Walks in key order (file_walk.cpp): FileDb's first, next and seek, and
// what a fetch may take from a walk.
#pragma once

#include "file_handle.h"

#include <string_view>

// For a fetch: when the call before it was the walk step that returned
// key, points data at that record's data as the walk read it and
// returns true.
bool walk_data_of(FileDb &f, std::string_view key, DBT *data) noexcept;
