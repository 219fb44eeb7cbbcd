// SPDX-License-Identifier: MIT
// What a database must be after a power cut: it opens, or fails as a
// database that does not exist yet; SQLite finds it whole; and it holds
// the records of some prefix of the calls, one that takes in every call
// that returned before the last call promised durable returned.
#pragma once

#include "recorded_run.h"

#include "../database_contents.h"

#include <cstddef>
#include <optional>
#include <string>

namespace powercut {

// The prefixes of the calls a cut before op number cut may leave: from
// the calls up to the last durable one that returned (lowest) to every
// call that had begun (highest, the one in flight included).
struct Prefixes {
	size_t lowest, highest;
};
Prefixes prefixes_at(const Run &run, size_t cut);

// Whether the call in flight at a cut before op number cut wrote a
// journal (a file NAME-journal): only such a call may leave one that a
// read-only open must refuse.
bool journal_in_flight(const Run &run, size_t cut);

// What a database opened after a cut was found to hold.
struct Found {
	bool exists = false;   // false: dbm_open found no database (ENOENT, EINVAL)
	bool refused = false;  // a read-only dbm_open refused a journal to roll back (EPERM)
	int open_errno = 0;
	Records records;
};

// Opens the database file (as dbm_open names it) read-only or read-write,
// or finds it refused as a database that is not there or, read-only, as
// one whose journal of a write cut short only a writer may roll back;
// reads it whole, in read-write stores and deletes a record, closes it
// and has SQLite check it.  A database not there must be made by a
// read-write dbm_open with O_CREAT.  Returns what is wrong, or "" and fills found.
std::string open_and_read(const std::string &file, bool read_only, Found &found);

// The longest prefix within prefixes whose records are found; nothing,
// with what differs from the closest one in why, when none is.
std::optional<size_t> matching_prefix(const Run &run, Prefixes prefixes, const Found &found, std::string &why);

}  // namespace powercut
