// SPDX-License-Identifier: MIT
// What the command line asks dbmtool to do.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct Command;

struct Invocation {
	enum class Request { run, help, version };
	Request request = Request::run;
	std::string name;      // the database as the command line names it
	std::string path;      // the file that name stands for (see database_path)
	const Command *command = nullptr;
	bool insert = false;     // put --insert: never replace a stored record
	bool escaped = false;    // KEY, DATA and key bound operands are written in dump escapes
	bool quiet = false;      // no progress or summary lines
	bool read_only = false;  // refuse a command that changes the database
	double wait_seconds = 5;  // how long to wait for another writer
	std::optional<std::string> prefix, from, before;  // keys: the keys listed
	std::vector<std::string> operands;
};

// Throws UsageError when the arguments do not make one request.
Invocation parse_command_line(int argc, char **argv);

// The bytes operand text stands for.  Throws UsageError for an escaped
// operand with a bad escape.
std::string operand_bytes(const Invocation &invocation, const std::string &text);

extern const char help_text[];
extern const char version_text[];
