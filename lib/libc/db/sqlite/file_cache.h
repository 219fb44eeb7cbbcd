// SPDX-License-Identifier: MIT
// The page cache of a handle's connection.  Outside a group it holds
// tuning::page_cache_kib.  A group that fills three quarters of it
// doubles it, again and again up to tuning::group_page_cache_kib, so
// that the pages a long group changes stay in memory until its commit:
// SQLite would otherwise write them to the log before the commit and
// read them back, and write them again at the commit.  The group's end,
// committed or undone, sets the cache back, and SQLite frees the pages
// past it.  A cache size SQLite refuses leaves the cache as it was: the
// cache is a matter of speed alone.
#pragma once

#include "file_handle.h"

// The cache of a new connection.
int set_first_page_cache(FileDb &f) noexcept;
// After a write inside a group: grows the cache while the group fills it.
void fit_page_cache_to_group(FileDb &f) noexcept;
// After a group ends: the cache of a handle outside a group.
void end_group_page_cache(FileDb &f) noexcept;
