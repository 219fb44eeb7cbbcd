// SPDX-License-Identifier: MIT
// Every figure the file engine runs by that is a choice rather than a
// fact of a format, in one place.  The figures every engine shares (the
// lock wait, the walk's batches) are the kit's (engine_kit.h).
#pragma once

#include <chrono>
#include <cstdint>

namespace file_tuning {
// A snapshot idle this long is ended by the library's thread, which
// looks every half of it.
constexpr std::chrono::milliseconds snapshot_idle_limit{100};
// A commit that takes the log past this many pages (40 MiB of 4 KiB
// pages) copies it into the database without waiting for readers (ten
// times SQLite's default interval: a tenth of the syncs per commit, a
// longer log to replay after a crash); and no handle keeps a snapshot
// beside a log longer than that, so that the log can start again beside
// busy readers.  One number for both, or readers and checkpoints would
// disagree on when the log is long.
constexpr uint32_t checkpoint_pages = 10000;
// The log is cut back to this size once a transaction made it larger.
constexpr long long log_size_limit = 64LL << 20;
// The pages a handle keeps in memory, in KiB: 16 MiB against SQLite's
// 2, so that a database of 100,000 small records is read from memory
// once warm.
constexpr int page_cache_kib = 16384;
// The most a group may grow it to (file_cache.h): enough for a group of
// 10^6 stores of 100 bytes in scattered keys to keep every page it
// changes; a larger group spills to the log as SQLite does.
constexpr int group_page_cache_kib = 256 * 1024;
// How many of a group's pages SQLite writes to the log before its commit,
// for want of room in the cache, before the cache grows: 1 MiB of 4 KiB
// pages, a few per mille of such a group's writes.
constexpr int group_spill_pages = 256;
// How often an open looks at the file again after another process
// created or replaced it first.
constexpr int most_open_looks = 8;
// How many temporary names a creation tries before it gives up.
constexpr int most_temporary_names = 100;
static_assert(checkpoint_pages > 0 && group_page_cache_kib >= page_cache_kib);
}  // namespace file_tuning
