// What the command line asks dbmtool to do.
#pragma once

#include <string>
#include <vector>

struct Command;

struct Invocation {
	enum class Request { run, help, version };
	Request request = Request::run;
	std::string file;
	const Command *command = nullptr;
	bool insert = false;   // put --insert: never replace a stored record
	bool escaped = false;  // KEY and DATA operands are written in dump escapes
	std::vector<std::string> operands;
};

// Throws UsageError when the arguments do not make one request.
Invocation parse_command_line(int argc, char **argv);

// The bytes operand index stands for.  Throws UsageError for an escaped
// operand with a bad escape.
std::string operand_bytes(const Invocation &invocation, size_t index);

extern const char help_text[];
extern const char version_text[];
