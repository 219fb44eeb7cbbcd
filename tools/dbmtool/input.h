// SPDX-License-Identifier: MIT
// What a command reads, and the dump format load reads and dump writes.
//
// Input is standard input or a file named on the command line, read
// whole or a line at a time; a read error throws a Failure about the
// stream's name.
//
// A dump is a comment line, then one line for each record, its key and
// its data in the escaped form of output.h, parted by one tab.  Reading
// it back skips blank lines and lines that start with '#'; a key that
// starts with '#' is therefore written with its first byte \x23.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

class Input {
public:
	// operand names the file to read; "-" or nothing is standard input.
	explicit Input(const std::string &operand = "-");
	~Input();
	Input(const Input &) = delete;
	Input &operator=(const Input &) = delete;

	// "standard input", or the file's name.
	const std::string &name() const { return name_; }

	std::string read_all();

	// The next line without its newline; false at the end of the input.
	bool next_line(std::string_view &line);
	uint64_t bytes_read() const { return bytes_read_; }
	uint64_t line_number() const { return line_number_; }

	// The bytes left to read when the input is a regular file, or 0 when
	// that is not known.
	uint64_t size_left() const;

private:
	[[noreturn]] void fail_reading() const;

	std::string name_;
	FILE *stream_;
	char *buffer_ = nullptr;
	size_t capacity_ = 0;
	uint64_t bytes_read_ = 0;
	uint64_t line_number_ = 0;
};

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

// Reads the next record of a dump from input; false at its end.  Throws
// a Failure that names the line a record cannot be read from.
bool next_record(Input &input, Record &record);
