// SPDX-License-Identifier: MIT
// The command table and usage: each command's name, operands, options
// and whether it changes the database; the command line read into the
// request it makes; and the help text.
//
// A command line that makes no request throws UsageError; every argument
// a usage message quotes is quoted escaped.
#pragma once

#include "database.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The options a command may take besides those every command takes:
// --wait, --read-only and -q.
enum Option : unsigned {
	option_insert = 1,  // put, load: never replace a stored record
	option_escaped = 2,
	option_prefix = 4,  // --prefix
	option_bounds = 8,  // --from, --before
	option_json = 16,
	option_null = 32,      // -0: keys framed by NUL bytes
	option_dump = 64,      // get --dump: the records found, as a dump
	option_walk = 128,     // --limit, --reverse
	option_replace = 256,  // load, copy: a new database replaces the name's
	option_key_range = option_prefix | option_bounds,
};

struct Invocation;

struct Command {
	const char *name;
	const char *synopsis;  // what follows FILE on its command line
	size_t least_operands, most_operands;
	unsigned options;                // the Options it takes
	bool changes;                    // it may change the database
	int (*run)(const Invocation &);  // returns the exit status
};

struct Invocation {
	enum class Request { run, help, version };
	Request request = Request::run;
	DatabaseName database;  // the database the command line names
	const Command *command = nullptr;
	bool insert = false;                 // put, load --insert: never replace a stored record
	bool escaped = false;                // KEY, DATA and key bound operands are written in dump escapes
	bool quiet = false;                  // no progress or summary lines
	bool read_only = false;              // refuse a command that changes the database
	bool json = false;                   // info, check: one JSON object; get, dump: one a record
	bool null_terminated = false;        // keys: each key's bytes, then a NUL byte
	bool dump = false;                   // get: KEY<tab>DATA lines of a dump
	bool replace = false;                // load, copy: build a new database and replace the one of its name
	std::optional<double> wait_seconds;  // --wait: how long to wait for another writer
	std::optional<std::string> prefix, from, before;  // the keys walked
	std::optional<uint64_t> limit;                    // --limit: at most this many keys walked
	bool reverse = false;                             // --reverse: the keys walked from the last back
	std::vector<std::string> operands;

	// Whether --prefix, --from or --before was given: get and delete then
	// walk their keys instead of taking KEY operands.
	bool has_range() const { return prefix || from || before; }
};

Invocation parse_command_line(int argc, char **argv);

// The bytes operand text stands for.  Throws UsageError for an escaped
// operand with a bad escape.
std::string operand_bytes(const Invocation &invocation, const std::string &text);

extern const char help_text[];
extern const char version_text[];
