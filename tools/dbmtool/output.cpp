// SPDX-License-Identifier: MIT
#include "output.h"

#include "failure.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t new_file_mode = 0666;

bool is_special_file(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

// Makes the temporary file's permissions those a plain open would give.
void give_new_file_mode(int fd)
{
	mode_t mask = umask(0);
	umask(mask);
	fchmod(fd, new_file_mode & ~mask);
}

}  // namespace

Output::Output(const std::string &operand)
	: name_(operand == "-" ? "standard output" : operand), stream_(stdout)
{
	if (operand == "-")
		return;
	if (is_special_file(operand)) {
		stream_ = std::fopen(operand.c_str(), "wb");
	} else {
		temporary_ = operand + ".XXXXXX";
		int fd = mkstemp(temporary_.data());
		if (fd >= 0) {
			give_new_file_mode(fd);
			stream_ = fdopen(fd, "wb");
			if (stream_ == nullptr)
				close(fd);
		}
		if (stream_ == nullptr)
			temporary_.clear();
	}
	if (stream_ == nullptr)
		fail_errno(name_, errno);
}

Output::~Output()
{
	if (stream_ != stdout)
		std::fclose(stream_);
	if (!temporary_.empty())
		unlink(temporary_.c_str());
}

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
	if (std::fflush(stream_) != 0 || std::ferror(stream_))
		fail_writing();
	if (temporary_.empty())
		return;
	if (fsync(fileno(stream_)) != 0 || rename(temporary_.c_str(), name_.c_str()) != 0)
		fail_writing();
	temporary_.clear();
}
