// SPDX-License-Identifier: MIT
// What dbmtool writes and how it shows bytes: the escaped text form of
// keys, names and dumps, and JSON strings of it; the output of a command, standard output or a
// file named on the command line; and the one-line message and exit
// status a command that cannot do what it was asked ends with.
//
// No byte of a key, data or name reaches a terminal as it is, but data
// that get writes to a pipe or file: every message and every line that
// shows one writes it escaped.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

// The text form of a byte string.  Printable ASCII and well-formed UTF-8
// stand for themselves; backslash, tab, newline and carriage return are
// written \\ \t \n \r, and every other byte \xHH, the bytes of the
// invisible characters that change how text around them reads (U+202E,
// U+2028, U+FEFF and their kin) included.  The text holds no tab,
// newline or control character, shows every character it holds, and
// names any byte string exactly.
void append_escaped(std::string &out, std::string_view bytes);
std::string escaped(std::string_view bytes);

// The length of the well-formed UTF-8 sequence of two or more bytes at
// the start of bytes (surrogates and overlong forms are not), or 0; and
// the code point of one.
size_t utf8_sequence_length(std::string_view bytes);
char32_t code_point(std::string_view sequence);

// Characters that show nothing of themselves yet drive a terminal or
// change how the text around them reads: the C1 controls, Unicode's
// format characters (general category Cf), such as the bidirectional
// overrides and the byte order mark, and the line and paragraph
// separators.
bool is_invisible(char32_t c);

// The same form with tabs and newlines left as they are: data shown on a
// terminal, which no byte of it can drive.
void append_for_terminal(std::string &out, std::string_view bytes);

// A JSON string of the escaped form of bytes: valid JSON, and valid
// UTF-8, whatever bytes it shows.
void append_json_string(std::string &out, std::string_view bytes);

// Replaces out with the bytes text stands for.  Returns false when text
// holds a backslash that starts no escape; any other byte of text stands
// for itself.
bool unescape(std::string_view text, std::string &out);

enum ExitStatus : int {
	exit_ok = 0,
	exit_no = 1,  // a key is missing, put --insert found it stored, or check found damage
	exit_usage = 2,
	exit_failure = 3,
	exit_busy = 4,  // another process kept the database locked for longer than --wait
};

// Stops the command; main reports "dbmtool: NAME: REASON", NAME escaped,
// and exits with the status.  NAME is the database, file or stream the
// failure is about; REASON quotes any bytes of a key or name escaped.
struct Failure {
	int status;
	std::string name;
	std::string reason;
	int err = 0;  // the errno behind it, if one is
};

// The command line asks for something dbmtool does not do.
struct UsageError {
	std::string reason;
};

[[noreturn]] void fail(int status, const std::string &name, const std::string &reason);
[[noreturn]] void fail_errno(const std::string &name, int err);
[[noreturn]] void fail_usage(const std::string &reason);

// A line on standard error about name, as a failure's message is.
void note(const std::string &name, const std::string &message);
void report(const Failure &failure);
void report(const UsageError &error);

// Follows the symbolic links that path ends in, as open(2) does: path
// becomes the file they lead to, which need not exist.  Returns 0 or an
// errno.
int follow_links(std::string &path);

// What a command writes: standard output, or a file named on the command
// line, reached through its symbolic links as a shell redirection
// reaches it.  A regular file is written under a temporary name beside
// it and takes its name only when finish succeeds, so that it is never
// seen half written; it keeps the permissions of a file it replaces, and
// its owner and group where the process may give them, or gets 0666 less
// the umask.  A file of another kind, such as a FIFO, is written in
// place.  A write error throws a Failure about the operand.
class Output {
public:
	// operand names the file to write; "-" or nothing is standard output.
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
	std::string target_;     // the regular file the temporary one becomes
	std::string temporary_;  // the file written until finish renames it
	FILE *stream_;
};
