// SPDX-License-Identifier: MIT
// The history check of staged loads: loaders build prefix after prefix
// as staged databases of a fixed number of records, readers open the
// prefixes while they are being loaded and after, and afterwards the
// cluster's own history of every prefix's keys is read.  A history is
// sound when no record key and no marker was written twice, a load that
// succeeded is published and one that failed (but with ETIMEDOUT, or
// with no end logged: its loader was killed) is not, every published
// prefix holds all the load's records, each with the value its load
// gave it, and every reader that found a prefix found all of it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One load as its loader logged it.
struct LoadRun {
	std::string prefix;
	bool ended = false;  // false: the loader was killed during it
	int err = 0;         // 0 when published
};

// What a reader found when it opened a prefix.
struct LoadSight {
	std::string prefix;
	bool found = false;  // false: no database of the name (ENOENT)
	size_t records = 0;  // found: how many the walk gave
	bool right = false;  // found: every key and value was the load's
};

// A change of one key of a prefix, from the cluster's history.
struct KeyChange {
	std::string key;  // the cluster key
	bool put = false;
	std::string value;
	int64_t revision = 0, create_revision = 0;
};

// A prefix as the cluster holds it after the run.
struct LoadHistory {
	std::string prefix;
	std::vector<KeyChange> changes;
	bool published = false;
	size_t records = 0;  // published: how many a walk gave
	bool right = false;  // published: every key and value was the load's
};

// The key and value of record i of the load of prefix.
std::string load_key(int i);
std::string load_value(const std::string &prefix, int i);

// "" when the histories are sound for loads of records records each,
// else what is not.
std::string check_loads(const std::vector<LoadRun> &runs, const std::vector<LoadSight> &sights,
	const std::vector<LoadHistory> &histories, size_t records);
