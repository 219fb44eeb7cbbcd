// SPDX-License-Identifier: MIT
// The text of a dump: a comment line, then one line for each record, its
// key and its data in the escaped form of escape.h, parted by one tab.
// Reading it back skips blank lines and lines that start with '#'; a key
// that starts with '#' is therefore written with its first byte \x23.
#pragma once

#include <string>
#include <string_view>

extern const char dump_header[];

void append_record_line(std::string &out, std::string_view key, std::string_view data);

struct Record {
	std::string key;
	std::string data;
};

// Reads a line of a dump, without its newline, into record.  Returns
// false for a line that holds no record.  Throws DumpSyntaxError for a
// line that is none of a dump's, one with a raw carriage return among
// them: a dump never holds one, and a file with CR LF line ends would
// otherwise load with a CR at the end of every record's data.
bool parse_record_line(std::string_view line, Record &record);

struct DumpSyntaxError {
	const char *reason;
};
