// SPDX-License-Identifier: MIT
// The page cache of a handle's connection.  Outside a group it holds
// file_tuning::page_cache_kib.  A group whose changed pages fill it, so that
// SQLite has written file_tuning::group_spill_pages of them to the log before
// the commit to make room, doubles it, again and again up to
// file_tuning::group_page_cache_kib: the pages a long group changes then stay
// in memory until its commit, where SQLite would write them to the log
// and read them back, and write them again at the commit.  Those first
// writes still happen, so that a full disk or a file size limit fails a
// store of a group larger than the cache, not only its commit.  The
// group's end, committed or undone, sets the cache
// back, and SQLite frees the pages past it.  A cache size SQLite refuses
// leaves the cache as it was: the cache is a matter of speed alone.
#pragma once

#include "file_handle.h"

// The cache of a new connection.
int set_first_page_cache(FileDb &f) noexcept;
// After a write inside a group: grows the cache when the group filled it.
void fit_page_cache_to_group(FileDb &f) noexcept;
// After a group ends: the cache of a handle outside a group.
void end_group_page_cache(FileDb &f) noexcept;
