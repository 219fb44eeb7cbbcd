// SPDX-License-Identifier: MIT
#include "failure.h"

#include <cstdio>
#include <cstring>

// Throws what stops a command as an exception and prints it to stderr once caught; the report
// functions neither throw nor exit, leaving the status to their caller.
void fail(int status, const std::string &name, const std::string &reason)
{
	throw Failure{status, name, reason};
}

void fail_errno(const std::string &name, int err)
{
	// err is kept beside its text so that a catcher can test the cause.
	throw Failure{exit_failure, name, std::strerror(err), err};
}

void fail_usage(const std::string &reason)
{
	throw UsageError{reason};
}

void report(const Failure &failure)
{
	std::fprintf(stderr, "dbmtool: %s: %s\n", failure.name.c_str(), failure.reason.c_str());
}

void report(const UsageError &error)
{
	std::fprintf(stderr, "dbmtool: %s\nTry 'dbmtool --help' for more information.\n",
		error.reason.c_str());
}
