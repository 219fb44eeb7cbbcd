// SPDX-License-Identifier: MIT
// Every figure the LMDB engine runs by that is a choice rather than a
// fact of LMDB's format or of this engine's layout, in one place.  The
// figures every engine shares (the lock wait, the walk's batches) are
// the kit's (engine_kit.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace lmdb_tuning {
// Reader slots in the lock file, one per handle open on the database in
// any process: a slot is 64 bytes of it.
constexpr unsigned most_readers = 4094;
// A growing map: at least this large unless NDBM_LMDB_MAP_BYTES says
// otherwise, and never smaller than smallest_map.
constexpr size_t default_least_map = size_t{1} << 30;
constexpr size_t smallest_map = size_t{1} << 16;
// The largest map, and so the largest database: 1 TiB.
constexpr uint64_t most_map_bytes = uint64_t{1} << 40;
// The reset read transactions an environment keeps for its handles.
constexpr size_t spare_reads = 4;
// How often a write grows the map before it gives up: each growth at
// least doubles it.
constexpr int most_write_growths = 12;
// How often a read follows a growth of the map by another process before
// it gives up.
constexpr int most_read_growths = 4;
// How often the check is made in a new snapshot when commits wrote its
// meta page anew before the check could read it.
constexpr int most_check_snapshots = 8;
// How often the meta pages are read again when a read may have met a
// commit writing one of them.
constexpr int most_meta_reads = 8;
// Pages allocated and never written are few: a last page this far past
// the end of the file is damage, and would make LMDB map that much.
constexpr uint64_t unwritten_pages = 1024;
// How often an open looks at the name again after another process
// created or replaced its file first, and at the lock file after another
// opener made or replaced it first.
constexpr int most_open_looks = 8;
constexpr int most_lock_file_looks = 8;
// Openers hold the lock file's setup lock for a moment each: the wait
// for it.
constexpr unsigned setup_wait_ms = 10000;
}  // namespace lmdb_tuning
