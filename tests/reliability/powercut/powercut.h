// SPDX-License-Identifier: MIT
// Power cuts, simulated: what a database holds after the power fails at
// any moment of a workload.
//
// How: a workload (workloads.h) runs in a process of its own with the
// interposer (interposer.cpp) preloaded.  The interposer logs every
// open with O_CREAT or O_TRUNC, write, pwrite, writev, ftruncate,
// fallocate, fsync and fdatasync of files and of directories, rename,
// link, unlink, mkdir and close that the library and SQLite make under
// the workload's directory, with the bytes written; the workload marks in
// the same log when each of its calls begins and returns, and what it did
// to the records.  Then, for a moment of the run chosen at random, the
// disk model (disk_image.h) builds the disk the cut may leave, and
// cut_check.h opens it with the library, read-only and read-write, each
// in a fresh copy, outside the interposer.
//
// What it simulates: a disk that keeps exactly what was synced: a write
// to a file is durable once that file was fsynced or fdatasynced after
// it, a creation, link, rename or unlink once its directory was; sync and
// syncfs make everything durable.  Each write not yet durable is kept,
// lost, or torn at a 512-byte sector boundary (the sectors before it
// written, or those after), each truncation and each change of a name
// kept or lost, all independently of one another and of their order, or
// (one cut in eight each) all kept, as a crash of the process alone
// leaves them, or all lost.  A rename is atomic.
//
// What it cannot: writes through a shared mapping (SQLite's index of the
// log, NAME.db-shm, is left out of every disk, see disk_image.h; a
// shared writable mapping of any other file makes the run fail as one
// that cannot be replayed); stdio, io_uring, O_DIRECT alignment,
// sync_file_range, descriptors duplicated with fcntl, files that existed
// before the run; a disk that reorders or loses writes it acknowledged as
// synced, or corrupts sectors it did not write; bytes torn inside a
// sector; metadata other than names and sizes (modes, times); several
// processes writing at once.  The database is always the workload's own,
// made in an empty directory.
#pragma once

#include "cut_check.h"
#include "disk_image.h"
#include "recorded_run.h"
#include "workloads.h"

#include <cstdint>
#include <string>

namespace powercut {

struct CutFigures {
	CutTally tally;
	uint64_t found_absent = 0;       // no database yet: the cut came before it was created
	uint64_t found_whole = 0;        // every call that had begun there
	uint64_t found_rolled_back = 0;  // a shorter prefix: unsynced calls lost
	uint64_t calls_rolled_back = 0;  // how many calls those lost, in all
	uint64_t read_only_refused = 0;  // read-only opens refused for a journal to roll back
};

// Cut number number of run: its choices come from seed and number alone,
// so the same run, seed and number make the same cut.  Builds the disk,
// checks a copy of it read-only and one read-write under scratch, each
// in a child with a time limit, and returns what is wrong, or "".
std::string try_cut(const Run &run, const DiskModel &model, uint64_t seed, uint64_t number, const std::string &scratch,
	CutFigures &figures);

}  // namespace powercut
