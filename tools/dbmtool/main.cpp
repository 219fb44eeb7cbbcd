// SPDX-License-Identifier: MIT
// dbmtool: reads and changes an ndbm database from the command line.
// main runs the request the command line makes and turns whatever stops
// it into a message and an exit status; nothing escapes it.
#include "command_line.h"
#include "output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

int run(int argc, char **argv)
{
	Invocation invocation = parse_command_line(argc, argv);
	switch (invocation.request) {
	case Invocation::Request::help:
	case Invocation::Request::version: {
		Output out;
		out.write(invocation.request == Invocation::Request::help ? help_text : version_text);
		out.finish();
		return exit_ok;
	}
	case Invocation::Request::run:
		break;
	}
	return invocation.command->run(invocation);
}

}  // namespace

int main(int argc, char **argv)
{
	try {
		return run(argc, argv);
	} catch (const UsageError &error) {
		report(error);
		return exit_usage;
	} catch (const Failure &failure) {
		report(failure);
		return failure.status;
	} catch (const std::bad_alloc &) {
		std::fprintf(stderr, "dbmtool: %s\n", std::strerror(ENOMEM));
		return exit_failure;
	}
}
