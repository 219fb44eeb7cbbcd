// SPDX-License-Identifier: MIT
// Walks in key order (file_walk.cpp): the seq slot, db_seek, and what a
// fetch may take from a walk.
#pragma once

#include "file_handle.h"

#include <string_view>

int file_seq(const DB *db, DBT *key, DBT *data, unsigned int flags) noexcept;
int file_seek(DB *db, const DBT *key, DBT *retkey, DBT *retdata) noexcept;

// For a fetch: when the call before it was the walk step that returned
// key, points data at that record's data as the walk read it and
// returns true.
bool walk_data_of(FileDb &f, std::string_view key, DBT *data) noexcept;
