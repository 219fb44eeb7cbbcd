// SPDX-License-Identifier: MIT
#include "input.h"

#include "failure.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

Input::Input(const std::string &operand)
	: name_(operand == "-" ? "standard input" : operand),
	  stream_(operand == "-" ? stdin : std::fopen(operand.c_str(), "rb"))
{
	if (stream_ == nullptr)
		fail_errno(name_, errno);
}

Input::~Input()
{
	std::free(buffer_);
	if (stream_ != stdin)
		std::fclose(stream_);
}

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
	off_t offset = lseek(fd, 0, SEEK_CUR);
	return offset >= 0 && offset < st.st_size ? static_cast<uint64_t>(st.st_size - offset) : 0;
}
