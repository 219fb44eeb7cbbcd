// SPDX-License-Identifier: MIT
// Checks a recorded history of calls on a few keys against what a correct
// store allows, and against the cluster's own revision history.
//
// Each key is a register with insert-if-absent and delete.  A history is
// linearizable when every call can be placed at one moment between its
// start and its end so that the results are those of the calls run one
// at a time in that order.  A call that failed with ETIMEDOUT (unknown)
// may have taken effect at any moment after its start, or not at all; a
// call that failed otherwise took no effect.  The search is Wing and
// Gong's, with the set of placed calls and the register's state
// remembered, so that no such pair is searched twice.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

enum class Op { fetch, replace, insert, remove };

struct Call {
	Op op = Op::fetch;
	std::string key;
	std::string value;           // what a store stored, or what a fetch found
	bool found = false;          // fetch: a record was there
	int status = 0;              // 0 or 1 as the call returned it, -1 for a failure
	bool unknown = false;        // failed with ETIMEDOUT: may have taken effect
	int64_t start = 0, end = 0;  // CLOCK_MONOTONIC, nanoseconds
	std::string group;           // the group whose commit made the call, or ""
};

// A change of one record in the cluster's history.
struct Event {
	std::string key;
	bool put = false;  // else a delete
	std::string value;
	int64_t revision = 0, create_revision = 0;
};

struct CheckFigures {
	size_t calls = 0;   // calls placed or left out
	size_t states = 0;  // (placed set, state) pairs searched
};

// "" when the calls on each key are linearizable, else what is not.  Gives
// up, saying so, past most_states searched on one key.
std::string check_linearizable(
	const std::vector<Call> &calls, CheckFigures *figures = nullptr, size_t most_states = 4000000);

// "" when every result agrees with the cluster's history, else what does
// not: a write applied twice, an acknowledged write missing or applied
// other than reported, a refused or failed write applied, a group not
// applied at one revision.  Every stored value is unique to its call.
std::string check_revisions(const std::vector<Call> &calls, const std::vector<Event> &events);

// The calls with each unknown store decided by the cluster's history:
// one whose value the history holds took effect (at some moment after
// its start); one whose value it does not hold took none.
std::vector<Call> decide_unknown_stores(std::vector<Call> calls, const std::vector<Event> &events);
