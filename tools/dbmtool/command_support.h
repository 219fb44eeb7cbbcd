// SPDX-License-Identifier: MIT
// What the commands share: how records are written (the lines of a
// dump, or JSON), the output a dump goes to, and their messages.
#pragma once

#include "command_line.h"
#include "database.h"
#include "output.h"

#include <cstdint>
#include <string>
#include <string_view>

// Records as a command writes them: the dump's comment line, then a line
// of a dump for each record, or with json a JSON object a line (json.h).
class RecordLines {
public:
	RecordLines(Output &out, bool json) : out_(out), json_(json) {}

	// The comment line of a dump; nothing before JSON lines.
	void begin();
	void write(std::string_view key, std::string_view data);

private:
	Output &out_;
	bool json_;
	std::string line_;
};

// The file operand names for a dump's output ("-" when none is given),
// which must be none of the database's files: it would be replaced.
std::string output_operand(const Invocation &invocation);

Failure key_not_found(const Invocation &invocation, std::string_view key);
[[noreturn]] void fail_interrupted(const Database &db, const char *command);
// "1 record", "2 records".
std::string plural(uint64_t count, const char *one, const char *many);
// Writes text to standard output and finishes it.
void print(const std::string &text);
