// SPDX-License-Identifier: MIT
#include "commands.h"

#include "escape.h"
#include "failure.h"

#include <limits>

namespace {

constexpr size_t any = std::numeric_limits<size_t>::max();

const Command commands[] = {
	{"get", "get [-e] KEY...", 1, any, option_escaped, false, run_get},
	{"exists", "exists [-e] KEY...", 1, any, option_escaped, false, run_exists},
	{"put", "put [--insert] [-e] KEY DATA|-", 2, 2, option_insert | option_escaped, true, run_put},
	{"delete", "delete [-e] KEY", 1, 1, option_escaped, true, run_delete},
	{"keys", "keys [-e] [--prefix P] [--from KEY] [--before KEY]", 0, 0,
		option_escaped | option_key_range, false, run_keys},
	{"count", "count", 0, 0, 0, false, run_count},
	{"dump", "dump [OUTPUT|-]", 0, 1, 0, false, run_dump},
	{"load", "load [INPUT|-]", 0, 1, 0, true, run_load},
	{"create", "create", 0, 0, 0, true, run_create},
	{"compact", "compact", 0, 0, 0, true, run_compact},
	{"check", "check", 0, 0, 0, false, run_check},
	{"info", "info", 0, 0, 0, false, run_info},
};

}  // namespace

const Command *find_command(const std::string &name)
{
	for (const Command &command : commands)
		if (name == command.name)
			return &command;
	return nullptr;
}

void report_key_not_found(const Invocation &invocation, std::string_view key)
{
	report(Failure{exit_no, invocation.path, "key not found: " + escaped(key)});
}

void fail_key_not_found(const Invocation &invocation, std::string_view key)
{
	fail(exit_no, invocation.path, "key not found: " + escaped(key));
}

void fail_key_exists(const Invocation &invocation, std::string_view key)
{
	fail(exit_no, invocation.path, "key exists: " + escaped(key));
}
