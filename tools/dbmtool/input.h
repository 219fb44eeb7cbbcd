// Reading standard input.  A read error throws a Failure about
// "standard input".
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

extern const char standard_input[];

std::string read_all_input();

// Reads standard input a line at a time, newlines included.
class LineReader {
public:
	LineReader() = default;
	~LineReader();
	LineReader(const LineReader &) = delete;
	LineReader &operator=(const LineReader &) = delete;

	// The next line without its newline; false at the end of the input.
	bool next(std::string_view &line);
	uint64_t bytes_read() const { return bytes_read_; }
	uint64_t line_number() const { return line_number_; }

private:
	char *buffer_ = nullptr;
	size_t capacity_ = 0;
	uint64_t bytes_read_ = 0;
	uint64_t line_number_ = 0;
};

// The bytes left to read on standard input when it is a regular file,
// or 0 when that is not known.
uint64_t input_size();
