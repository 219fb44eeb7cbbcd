#include "input.h"

#include "failure.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

const char standard_input[] = "standard input";

namespace {

[[noreturn]] void fail_reading()
{
	fail_errno(standard_input, errno != 0 ? errno : EIO);
}

}  // namespace

std::string read_all_input()
{
	std::string bytes;
	char chunk[65536];
	size_t got;
	errno = 0;
	while ((got = std::fread(chunk, 1, sizeof chunk, stdin)) > 0)
		bytes.append(chunk, got);
	if (std::ferror(stdin))
		fail_reading();
	return bytes;
}

LineReader::~LineReader()
{
	std::free(buffer_);
}

bool LineReader::next(std::string_view &line)
{
	errno = 0;
	ssize_t length = getline(&buffer_, &capacity_, stdin);
	if (length < 0) {
		if (std::ferror(stdin))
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

uint64_t input_size()
{
	struct stat st;
	if (fstat(STDIN_FILENO, &st) != 0 || !S_ISREG(st.st_mode))
		return 0;
	off_t offset = lseek(STDIN_FILENO, 0, SEEK_CUR);
	return offset >= 0 && offset < st.st_size ? static_cast<uint64_t>(st.st_size - offset) : 0;
}
