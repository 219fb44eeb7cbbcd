// SPDX-License-Identifier: MIT
// The disk a power cut leaves: from a recorded run and a moment in it,
// the files and directories a disk may hold when it comes back.
#pragma once

#include "recorded_run.h"

#include "../choices.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace powercut {

struct Entry {
	bool directory = false;
	std::string bytes;
};
// Paths relative to the watched directory, parents before children.
using Image = std::map<std::string, Entry>;

// What the choices of cuts kept, lost and tore, summed over cuts.
struct CutTally {
	uint64_t cuts = 0;
	uint64_t writes_synced = 0, writes_kept = 0, writes_lost = 0, writes_torn = 0;
	uint64_t names_synced = 0, names_kept = 0, names_lost = 0;
};

class DiskModel {
public:
	explicit DiskModel(const Run &run);

	// The disk after a cut before op number cut (ops 0 to cut - 1 happened).
	// Every byte and name synced is there; each unsynced write is kept,
	// lost or torn at a 512-byte boundary, each unsynced truncation and
	// each unsynced change of a name kept or lost, by choices; a write
	// through a descriptor opened with O_SYNC or O_DSYNC is durable at
	// once.  SQLite's index of the log (NAME-shm) and LMDB's lock file
	// (NAME-lock), which live in shared memory, are left out: their bytes
	// on disk after a cut are whatever the kernel wrote back, and the
	// first opener makes them anew.
	Image at_cut(size_t cut, Choices &choices, CutTally &tally) const;

private:
	const Run &run_;
	std::map<uint32_t, std::vector<size_t>> data_ops_;  // per inode, in order
	std::vector<size_t> name_ops_;
};

// Writes image into the empty directory dir; throws std::runtime_error.
void write_image(const Image &image, const std::string &dir);

}  // namespace powercut
