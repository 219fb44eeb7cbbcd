// SPDX-License-Identifier: MIT
// Reading a command's input, and the dump format (see input.h).
#include "input.h"

#include "output.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

// name_ is set before stream_, so a failed open can be reported under it. The e in the mode closes
// the descriptor in programs this process executes.
Input::Input(const std::string &operand)
    : name_(operand == "-" ? "standard input" : operand),
      stream_(operand == "-" ? stdin : std::fopen(operand.c_str(), "rbe"))
{
	if (stream_ == nullptr)
		fail_errno(name_, errno);
}

// buffer_ is the one getline allocates and grows; it stays null if no line was read, which free
// accepts.
Input::~Input()
{
	std::free(buffer_);
	if (stream_ != stdin)
		std::fclose(stream_);
}

// Callers zero errno before they read, so 0 here means the stream failed without saying why, and
// EIO stands in.
void Input::fail_reading() const
{
	fail_errno(name_, errno != 0 ? errno : EIO);
}

std::string Input::read_all()
{
	std::string bytes;
	char chunk[65536];
	size_t got;
	errno = 0;
	while ((got = std::fread(chunk, 1, sizeof chunk, stream_)) > 0)
		bytes.append(chunk, got);
	if (std::ferror(stream_))
		fail_reading();
	return bytes;
}

// line points into buffer_, so it holds only until the next call. A last line without a newline is
// still returned.
bool Input::next_line(std::string_view &line)
{
	errno = 0;
	ssize_t length = getline(&buffer_, &capacity_, stream_);
	if (length < 0) {
		if (std::ferror(stream_))
			fail_reading();
		return false;
	}
	bytes_read_ += static_cast<uint64_t>(length);
	++line_number_;
	line = std::string_view(buffer_, static_cast<size_t>(length));
	if (line.ends_with('\n'))
		line.remove_suffix(1);
	return true;
}

uint64_t Input::size_left() const
{
	int fd = fileno(stream_);
	struct stat st;
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
		return 0;
	// The descriptor's offset counts what stdio has buffered as read, even if no caller has taken
	// it yet.
	off_t offset = lseek(fd, 0, SEEK_CUR);
	return offset >= 0 && offset < st.st_size ? static_cast<uint64_t>(st.st_size - offset) : 0;
}

const char dump_header[] = "# dbmtool dump 1: a record a line, KEY<tab>DATA, escaped; see dbmtool(1)\n";

void append_record_line(std::string &out, std::string_view key, std::string_view data)
{
	// out may already hold earlier records, so the key's own start is remembered. Key #a with data
	// b becomes \x23a, a tab and b.
	size_t key_start = out.size();
	append_escaped(out, key);
	if (out.size() > key_start && out[key_start] == '#')
		out.replace(key_start, 1, "\\x23");
	out += '\t';
	append_escaped(out, data);
	out += '\n';
}

bool parse_record_line(std::string_view line, Record &record)
{
	if (line.empty() || line[0] == '#')
		return false;
	if (size_t cr = line.find('\r'); cr != std::string_view::npos)
		throw DumpSyntaxError{cr + 1 == line.size()
				? "the line ends in CR LF; a dump has LF line ends and writes a carriage return as \\r"
				: "a raw carriage return; a dump writes it as \\r"};
	size_t tab = line.find('\t');
	if (tab == std::string_view::npos)
		throw DumpSyntaxError{"no tab between key and data"};
	std::string_view data = line.substr(tab + 1);
	if (data.find('\t') != std::string_view::npos)
		throw DumpSyntaxError{"more than one tab"};
	// Splitting at the tab comes before unescaping, since \t in a key turns into a real tab. On a
	// throw, record may be partly overwritten.
	if (!unescape(line.substr(0, tab), record.key) || !unescape(data, record.data))
		throw DumpSyntaxError{"bad backslash escape"};
	return true;
}

bool next_record(Input &input, Record &record)
{
	std::string_view line;
	while (input.next_line(line)) {
		try {
			if (parse_record_line(line, record))
				return true;
		} catch (const DumpSyntaxError &error) {
			fail(exit_failure, input.name(),
				"line " + std::to_string(input.line_number()) + ": " + error.reason);
		}
	}
	return false;
}
