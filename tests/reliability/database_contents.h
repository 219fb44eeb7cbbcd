// SPDX-License-Identifier: MIT
// Everything a database holds, read through its own walk, and how two
// sets of records differ, for the tests that compare whole databases.
#pragma once

#include <ndbm.h>

#include <map>
#include <optional>
#include <string>

using Records = std::map<std::string, std::string>;

// The records a walk of db finds, with the data a fetch of each returns;
// nothing when a call fails.
std::optional<Records> read_all(DBM *db);

// The same, on a handle of its own opened with flags.
std::optional<Records> read_all(const std::string &file, int flags);

// The first difference between what a database holds and what it should.
std::string first_difference(const Records &found, const Records &expected);
