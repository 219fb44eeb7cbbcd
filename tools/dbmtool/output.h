// SPDX-License-Identifier: MIT
// What a command writes: standard output, or a file named on the command
// line.  A write error throws a Failure about the stream's name.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

class Output {
public:
	// operand names the file to write; "-" or nothing is standard output.
	// A regular file is written under a temporary name beside it and
	// takes its name only when finish succeeds, so that it is never seen
	// half written; an existing file of another kind is written in place.
	explicit Output(const std::string &operand = "-");
	~Output();
	Output(const Output &) = delete;
	Output &operator=(const Output &) = delete;

	void write(std::string_view bytes);
	bool is_terminal() const;

	// Writes out what is buffered; a command has succeeded only after this.
	void finish();

private:
	[[noreturn]] void fail_writing() const;

	std::string name_;
	std::string temporary_;  // the file written until finish renames it
	FILE *stream_;
};
