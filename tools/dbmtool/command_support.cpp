// SPDX-License-Identifier: MIT
// What the commands share (see command_support.h).
#include "command_support.h"

#include "database_files.h"
#include "input.h"
#include "json.h"

// Formats records, messages and counts for the commands. RecordLines writes through an Output it
// only refers to, so that must outlive it, and begin has to come before the first write for a dump
// to start with its header.
void RecordLines::begin()
{
	if (!json_)
		out_.write(dump_header);
}

void RecordLines::write(std::string_view key, std::string_view data)
{
	// append_record_line adds to the line, so the previous record must be cleared first.
	line_.clear();
	if (json_)
		line_ = JsonObject().add_bytes("key", key).add_bytes("data", data).text() + "\n";
	else
		append_record_line(line_, key, data);
	out_.write(line_);
}

std::string output_operand(const Invocation &invocation)
{
	std::string operand = invocation.operands.empty() ? "-" : invocation.operands[0];
	if (operand != "-")
		refuse_database_file(invocation.database, operand);
	return operand;
}

Failure key_not_found(const Invocation &invocation, std::string_view key)
{
	// Returned, not thrown, so that get and delete can report it and go on.
	return Failure{exit_no, invocation.database.shown, "key not found: " + escaped(key)};
}

void fail_interrupted(const Database &db, const char *command)
{
	fail(exit_failure, db.name(), std::string("interrupted; the ") + command + " stored nothing");
}

std::string plural(uint64_t count, const char *one, const char *many)
{
	return std::to_string(count) + " " + (count == 1 ? one : many);
}

void print(const std::string &text)
{
	Output out;
	out.write(text);
	out.finish();
}
