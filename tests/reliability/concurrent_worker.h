// SPDX-License-Identifier: MIT
// One of many workers sharing a database, each with its own handle and its
// own keys: random stores, deletes, fetches, groups, reopens and walks of
// the whole database, with a model of the keys it owns.
#pragma once

#include "database_contents.h"

#include <cstdint>
#include <string>

struct WorkerResult {
	Records owned;  // what the worker's keys must hold at the end
	uint64_t operations = 0;
	uint64_t busy = 0;    // calls that found the database busy and were made again
	std::string problem;  // the first call that failed otherwise, or a wrong result
};

WorkerResult run_concurrent_worker(const std::string &file, const std::string &prefix, uint64_t seed, long operations);

// The data a worker stores under key for the version-th time; any reader
// can tell a whole record from a torn or mixed one.
std::string versioned_data(const std::string &key, uint64_t version);
bool is_whole_record(const std::string &key, const std::string &data);
