// SPDX-License-Identifier: MIT
// A workload run under the interposer, and its log read back: the
// operations on the watched directory and the calls around them, in the
// order they happened.
#pragma once

#include "calls.h"
#include "log_format.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace powercut {

struct Op {
	LogKind kind;
	uint32_t inode;
	uint64_t value;
	std::string_view path, path2, data;  // into the run's log
};

struct Call {
	CallRecord record;
	size_t begin;  // index of its call_begin mark in the ops
	size_t done;   // of its call_done mark
};

struct Run {
	std::string log;  // what the interposer wrote; ops point into it
	std::vector<Op> ops;
	std::vector<Call> calls;  // in order; each began after the one before returned
	std::string failure;      // why the run cannot be replayed; empty when it can

	Run() = default;
	Run(const Run &) = delete;
	Run &operator=(const Run &) = delete;
};

// Where the programs the tests run are.
struct Programs {
	std::string workload;    // powercut_workload
	std::string interposer;  // the shared object to preload
};

// Runs workload from seed on the database disk/db, disk an empty
// directory, named with prefix (such as "lmdb://") before it, and reads
// its log.
std::unique_ptr<Run> record_run(const Programs &programs, const std::string &workload, uint64_t seed,
	const std::string &disk, const std::string &scratch, const std::string &prefix = "");

// Reads a log; sets failure on a log it cannot read.
void parse_log(Run &run);

}  // namespace powercut
