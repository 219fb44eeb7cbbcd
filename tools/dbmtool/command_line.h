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
#include <optional>
#include <string>
#include <vector>

// The options a command may take besides those every command takes:
// --wait, --read-only and -q.
enum Option : unsigned {
	option_insert = 1,
	option_escaped = 2,
	option_key_range = 4,  // --prefix, --from, --before
	option_json = 8,
	option_null = 16,      // -0: keys framed by NUL bytes
	option_dump = 32,      // get --dump: the records found, as a dump
	option_replace = 64,   // load, copy: a new database replaces the name's
};

struct Invocation;

struct Command {
	const char *name;
	const char *synopsis;  // what follows FILE on its command line
	size_t least_operands, most_operands;
	unsigned options;  // the Options it takes
	bool changes;      // it may change the database
	int (*run)(const Invocation &);  // returns the exit status
};

struct Invocation {
	enum class Request { run, help, version };
	Request request = Request::run;
	DatabaseName database;   // the database the command line names
	const Command *command = nullptr;
	bool insert = false;     // put --insert: never replace a stored record
	bool escaped = false;    // KEY, DATA and key bound operands are written in dump escapes
	bool quiet = false;      // no progress or summary lines
	bool read_only = false;  // refuse a command that changes the database
	bool json = false;       // info, check: one JSON object
	bool null_terminated = false;  // keys: each key's bytes, then a NUL byte
	bool dump = false;       // get: KEY<tab>DATA lines of a dump
	bool replace = false;    // load, copy: build a new database and replace the one of its name
	std::optional<double> wait_seconds;  // --wait: how long to wait for another writer
	std::optional<std::string> prefix, from, before;  // keys: the keys listed
	std::vector<std::string> operands;
};

Invocation parse_command_line(int argc, char **argv);

// The bytes operand text stands for.  Throws UsageError for an escaped
// operand with a bad escape.
std::string operand_bytes(const Invocation &invocation, const std::string &text);

extern const char help_text[];
extern const char version_text[];
