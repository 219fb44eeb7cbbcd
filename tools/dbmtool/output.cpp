// SPDX-License-Identifier: MIT
// Escaping, messages, and the output of a command (see output.h).
#include "output.h"

#include "engine_hints.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char hex_digits[] = "0123456789abcdef";

bool is_continuation(unsigned char byte)
{
	return (byte & 0xc0) == 0x80;
}

}  // namespace

// Reads the first byte unchecked, so bytes must not be empty. Leads 0xc0 and 0xc1 are left out
// because they could only start overlong forms; ASCII gives 0 too, so callers handle it first.
size_t utf8_sequence_length(std::string_view bytes)
{
	auto at = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
	unsigned char lead = at(0);
	size_t length = lead >= 0xc2 && lead <= 0xdf ? 2
		: lead >= 0xe0 && lead <= 0xef       ? 3
		: lead >= 0xf0 && lead <= 0xf4       ? 4
						     : 0;
	if (length == 0 || bytes.size() < length)
		return 0;
	for (size_t i = 1; i < length; ++i)
		if (!is_continuation(at(i)))
			return 0;
	// The second byte alone rules out the remaining bad forms: after e0 and f0 a low one would be
	// overlong, after ed a high one would be a surrogate, and after f4 one above 8f would pass
	// U+10FFFF.
	unsigned char second = at(1);
	bool in_range = (lead != 0xe0 || second >= 0xa0) && (lead != 0xed || second <= 0x9f) &&
		(lead != 0xf0 || second >= 0x90) && (lead != 0xf4 || second <= 0x8f);
	return in_range ? length : 0;
}

// Takes only a sequence utf8_sequence_length has accepted, as its size indexes lead_bits. For e2
// 80 ae the lead gives 0x2, the next byte makes it 0x80, and the last makes 0x202e.
char32_t code_point(std::string_view sequence)
{
	static const unsigned char lead_bits[] = {0, 0, 0x1f, 0x0f, 0x07};
	char32_t point = static_cast<unsigned char>(sequence[0]) & lead_bits[sequence.size()];
	for (size_t i = 1; i < sequence.size(); ++i)
		point = point << 6 | (static_cast<unsigned char>(sequence[i]) & 0x3f);
	return point;
}

bool is_invisible(char32_t c)
{
	if (c >= 0x80 && c <= 0x9f)
		return true;  // the C1 controls
	struct Range {
		char32_t first, last;
	};
	static const Range ranges[] = {
		{0x00ad, 0x00ad},
		{0x0600, 0x0605},
		{0x061c, 0x061c},
		{0x06dd, 0x06dd},
		{0x070f, 0x070f},
		{0x0890, 0x0891},
		{0x08e2, 0x08e2},
		{0x180e, 0x180e},
		{0x200b, 0x200f},
		{0x2028, 0x202e},
		{0x2060, 0x2064},
		{0x2066, 0x206f},
		{0xfeff, 0xfeff},
		{0xfff9, 0xfffb},
		{0x110bd, 0x110bd},
		{0x110cd, 0x110cd},
		{0x13430, 0x1343f},
		{0x1bca0, 0x1bca3},
		{0x1d173, 0x1d17a},
		{0xe0001, 0xe0001},
		{0xe0020, 0xe007f},
	};
	for (const Range &range : ranges)
		if (c >= range.first && c <= range.last)
			return true;
	return false;
}

namespace {

void append_hex(std::string &out, unsigned char byte)
{
	out += "\\x";
	out += hex_digits[byte >> 4];
	out += hex_digits[byte & 0xf];
}

// Takes capitals too, though append_hex writes small letters; -1 tells unescape that the digit is
// bad.
int hex_value(char digit)
{
	if (digit >= '0' && digit <= '9')
		return digit - '0';
	if (digit >= 'a' && digit <= 'f')
		return digit - 'a' + 10;
	if (digit >= 'A' && digit <= 'F')
		return digit - 'A' + 10;
	return -1;
}

// Escapes bytes; with keep_lines, tabs and newlines stand for themselves.
void append_text(std::string &out, std::string_view bytes, bool keep_lines)
{
	// Each round consumes a whole UTF-8 sequence or a single byte. A byte that starts no valid
	// sequence is escaped alone, and the next one is tried afresh.
	for (size_t i = 0; i < bytes.size();) {
		unsigned char byte = static_cast<unsigned char>(bytes[i]);
		if (keep_lines && (byte == '\t' || byte == '\n')) {
			out += static_cast<char>(byte);
		} else if (byte == '\\') {
			out += "\\\\";
		} else if (byte == '\t') {
			out += "\\t";
		} else if (byte == '\n') {
			out += "\\n";
		} else if (byte == '\r') {
			out += "\\r";
		} else if (byte >= 0x20 && byte < 0x7f) {
			out += static_cast<char>(byte);
		} else if (size_t length = utf8_sequence_length(bytes.substr(i))) {
			std::string_view sequence = bytes.substr(i, length);
			// An invisible character is escaped byte by byte, U+202E as \xe2\x80\xae, so that
			// unescape gives back the same bytes.
			if (is_invisible(code_point(sequence)))
				for (char c : sequence)
					append_hex(out, static_cast<unsigned char>(c));
			else
				out.append(sequence);
			i += length;
			continue;
		} else {
			append_hex(out, byte);
		}
		++i;
	}
}

}  // namespace

void append_escaped(std::string &out, std::string_view bytes)
{
	append_text(out, bytes, false);
}

void append_for_terminal(std::string &out, std::string_view bytes)
{
	append_text(out, bytes, true);
}

void append_json_string(std::string &out, std::string_view bytes)
{
	out += '"';
	// The escaped form holds no control characters, so only quotes and backslashes need JSON's own
	// escape. A tab becomes \t and then \\t, which a JSON reader turns back into the escaped form,
	// not into a tab.
	for (char c : escaped(bytes)) {
		if (c == '"' || c == '\\')
			out += '\\';
		out += c;
	}
	out += '"';
}

std::string escaped(std::string_view bytes)
{
	std::string out;
	append_escaped(out, bytes);
	return out;
}

// When this returns false, out holds what was decoded before the bad escape.
bool unescape(std::string_view text, std::string &out)
{
	out.clear();
	for (size_t i = 0; i < text.size(); ++i) {
		if (text[i] != '\\') {
			out += text[i];
			continue;
		}
		// A backslash that ends the text gives '\0' here, which matches no escape and so is
		// refused.
		char kind = ++i < text.size() ? text[i] : '\0';
		if (kind == '\\') {
			out += '\\';
		} else if (kind == 't') {
			out += '\t';
		} else if (kind == 'n') {
			out += '\n';
		} else if (kind == 'r') {
			out += '\r';
		} else if (kind == 'x' && text.size() - i > 2) {
			// With i on the x, two more characters must follow: in \x41 the size is 4 and i is 1,
			// so 3 > 2 holds, and digits 4 and 1 make 0x41.
			int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
			if (high < 0 || low < 0)
				return false;
			out += static_cast<char>(high << 4 | low);
			i += 2;
		} else {
			return false;
		}
	}
	return true;
}

void fail(int status, const std::string &name, const std::string &reason)
{
	throw Failure{status, name, reason};
}

void fail_errno(const std::string &name, int err)
{
	throw Failure{exit_failure, name, std::strerror(err) + engine_hint(name, err), err};
}

void fail_usage(const std::string &reason)
{
	throw UsageError{reason};
}

// Only name is escaped here; message is printed as it stands, so callers escape the bytes they
// quote in it.
void note(const std::string &name, const std::string &message)
{
	std::fprintf(stderr, "dbmtool: %s: %s\n", escaped(name).c_str(), message.c_str());
}

void report(const Failure &failure)
{
	note(failure.name, failure.reason);
}

void report(const UsageError &error)
{
	std::fprintf(stderr, "dbmtool: %s\nTry 'dbmtool --help' for more information.\n", error.reason.c_str());
}

namespace {

constexpr mode_t new_file_mode = 0666;
// How many symbolic links one path may pass through, as in Linux.
constexpr int most_links = 40;

}  // namespace

int follow_links(std::string &path)
{
	// Each round follows one link, so 40 links leave the last round to find the file itself, and a
	// 41st link ends in ELOOP.
	for (int links = 0; links <= most_links; links++) {
		struct stat st;
		if (lstat(path.c_str(), &st) != 0)
			return errno == ENOENT ? 0 : errno;
		if (!S_ISLNK(st.st_mode))
			return 0;
		char link[PATH_MAX];
		ssize_t length = readlink(path.c_str(), link, sizeof link);
		if (length < 0)
			return errno;
		// readlink cuts a long target without saying so; a full buffer may be such a cut.
		if (static_cast<size_t>(length) == sizeof link)
			return ENAMETOOLONG;
		if (length == 0)
			return ENOENT;
		// A relative target counts from the directory that holds the link: a/b leading to c
		// becomes a/c. An absolute one replaces the whole path.
		size_t slash = path.find_last_of('/');
		std::string directory = link[0] == '/' || slash == std::string::npos ? "" : path.substr(0, slash + 1);
		path = directory + std::string(link, static_cast<size_t>(length));
	}
	return ELOOP;
}

namespace {

// Gives the new file fd what the file it replaces has: its permissions,
// and its owner and group where this process may give them; where it
// may not give the group, the group's permissions go, as they would
// otherwise be another group's.  A file that replaces none gets 0666
// less the umask, as a shell redirection makes one.
void take_attributes(int fd, const struct stat *replaced)
{
	if (replaced == nullptr) {
		// The umask can be read only by setting it, so it is put back at once. Under 022 the file
		// gets 0644 in place of mkostemp's 0600.
		mode_t mask = umask(0);
		umask(mask);
		fchmod(fd, new_file_mode & ~mask);
		return;
	}
	mode_t mode = replaced->st_mode & 0777;
	// The second call leaves the owner alone and tries just the group. If that fails too, 0664
	// becomes 0604. The mode is set last, once it is known whose group it will serve.
	if (fchown(fd, replaced->st_uid, replaced->st_gid) != 0 &&
		fchown(fd, static_cast<uid_t>(-1), replaced->st_gid) != 0)
		mode &= ~static_cast<mode_t>(070);
	fchmod(fd, mode);
}

}  // namespace

Output::Output(const std::string &operand) : name_(operand == "-" ? "standard output" : operand), stream_(stdout)
{
	if (operand == "-")
		return;
	std::string target = operand;
	// Links are resolved first because rename would otherwise replace the link, not the file it
	// leads to.
	if (int err = follow_links(target))
		fail_errno(name_, err);
	struct stat st;
	bool replaces = stat(target.c_str(), &st) == 0;
	if (replaces && !S_ISREG(st.st_mode)) {
		stream_ = std::fopen(target.c_str(), "wbe");
		if (stream_ == nullptr)
			fail_errno(name_, errno);
		return;
	}
	// The file is replaced only where it could be written in place.
	if (replaces && faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
		fail_errno(name_, errno);
	// The temporary file lies in the target's directory because rename cannot cross file systems.
	std::string temporary = target + ".XXXXXX";
	int fd = mkostemp(temporary.data(), O_CLOEXEC);
	if (fd < 0)
		fail_errno(name_, errno);
	take_attributes(fd, replaces ? &st : nullptr);
	stream_ = fdopen(fd, "wb");
	if (stream_ == nullptr) {
		// close and unlink may change errno, so it is saved. The cleanup is done here since no
		// destructor runs for an object whose constructor throws.
		int err = errno;
		close(fd);
		unlink(temporary.c_str());
		fail_errno(name_, err);
	}
	target_ = std::move(target);
	temporary_ = std::move(temporary);
}

// Without a successful finish the temporary file is removed and the target stays as it was;
// temporary_ is empty after a finish and for output written in place.
Output::~Output()
{
	if (stream_ != stdout)
		std::fclose(stream_);
	if (!temporary_.empty())
		unlink(temporary_.c_str());
}

// Callers set errno to 0 before the stdio call, so that a stale value is not blamed; an error that
// left none is reported as EIO.
void Output::fail_writing() const
{
	fail_errno(name_, errno != 0 ? errno : EIO);
}

void Output::write(std::string_view bytes)
{
	errno = 0;
	if (std::fwrite(bytes.data(), 1, bytes.size(), stream_) != bytes.size())
		fail_writing();
}

bool Output::is_terminal() const
{
	return isatty(fileno(stream_));
}

void Output::finish()
{
	errno = 0;
	// ferror also catches a write that failed earlier, which a flush with nothing left to write
	// would not show.
	if (std::fflush(stream_) != 0 || std::ferror(stream_))
		fail_writing();
	if (temporary_.empty())
		return;
	// The data go to disk before the rename, lest a crash leave the target's name on an incomplete
	// file.
	if (fsync(fileno(stream_)) != 0 || rename(temporary_.c_str(), target_.c_str()) != 0)
		fail_writing();
	temporary_.clear();
}
