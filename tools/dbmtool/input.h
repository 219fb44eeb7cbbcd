// SPDX-License-Identifier: MIT
// What a command reads: standard input, or a file named on the command
// line.  A read error throws a Failure about the stream's name.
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
