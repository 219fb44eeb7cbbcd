#include "output.h"

#include "failure.h"

#include <cerrno>
#include <cstdio>

namespace {

const char standard_output[] = "standard output";

[[noreturn]] void fail_writing()
{
	fail_errno(standard_output, errno != 0 ? errno : EIO);
}

}  // namespace

void write_output(std::string_view bytes)
{
	errno = 0;
	if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size())
		fail_writing();
}

void finish_output()
{
	errno = 0;
	if (std::fflush(stdout) != 0 || std::ferror(stdout))
		fail_writing();
}
