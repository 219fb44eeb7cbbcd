// SPDX-License-Identifier: MIT
// What a message about a failure adds to the errno's own words, for the
// engine that serves the name: what the errno means there and what to
// look at.  The library says what failed (db_last_failure), in words of
// the engine's; to those the hints add what the command knows (the
// deadline it set, the record it stored, the members the name lists) and
// what to do.  A name of a scheme no engine serves
// is told the schemes there are, and an etcd name that is not of the
// engine's form is told the form.
#pragma once

#include <ndbm/db.h>

#include <cstddef>
#include <optional>
#include <string>

// What the command knew of the call that failed.
struct HintContext {
	std::optional<double> wait_seconds;  // --wait, when it was given
	size_t record_bytes = 0;             // the key and data the call stored, if it stored one
	// What the library kept of the failure (db_last_failure): its errno,
	// what failed, and where it met the database.
	int error = 0;
	std::string what, where;
};

// context with what the library kept of the last failure of db, or, with
// db null, of the thread's last open.
void read_last_failure(const DB *db, HintContext &context);

// " (...)" to follow strerror(err) in a message about name, or "".
std::string engine_hint(const std::string &name, int err, const HintContext &context = {});

// The warning for a name that begins as an engine's name does but with
// ":/" where "://" belongs, and so is a file's path; "" for any other.
std::string scheme_typo_warning(const std::string &name);

// "; ..." to follow strerror(EIO) in a message about the database whose
// file shown is, served by engine: the commands that tell whether it is
// damaged and read what is left (salvage, where the engine has it: the
// file engine's alone).
std::string damage_hint(const std::string &shown, const std::string &engine);
