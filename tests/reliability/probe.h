// SPDX-License-Identifier: MIT
// Uses a database that may be damaged as a program would: opens it, walks
// it, fetches, stores and deletes.  Every call must either work or fail
// with dbm_error set and an errno that says what went wrong; none may
// crash or hang.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

struct ProbeFigures {
	uint64_t opens_refused = 0;
	uint64_t calls = 0;
	uint64_t calls_failed = 0;
};

// Probes the database file (as dbm_open names it) through a handle
// opened with flags, fetching keys besides those a walk finds.  Returns
// what went wrong, or an empty string.
std::string probe_database(const std::string &file, int flags, const std::vector<std::string> &keys,
	const std::set<int> &clear_errnos, ProbeFigures &figures);
