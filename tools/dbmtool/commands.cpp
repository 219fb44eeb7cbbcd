#include "commands.h"

#include "escape.h"
#include "failure.h"

namespace {

const Command commands[] = {
	{"get", "get [-e] KEY", 1, option_escaped, run_get},
	{"put", "put [--insert] [-e] KEY DATA|-", 2, option_insert | option_escaped, run_put},
	{"delete", "delete [-e] KEY", 1, option_escaped, run_delete},
	{"keys", "keys", 0, 0, run_keys},
	{"count", "count", 0, 0, run_count},
	{"dump", "dump", 0, 0, run_dump},
	{"load", "load", 0, 0, run_load},
	{"create", "create", 0, 0, run_create},
};

}  // namespace

const Command *find_command(const std::string &name)
{
	for (const Command &command : commands)
		if (name == command.name)
			return &command;
	return nullptr;
}

void fail_key_not_found(const Invocation &invocation, std::string_view key)
{
	fail(exit_no, invocation.file, "key not found: " + escaped(key));
}

void fail_key_exists(const Invocation &invocation, std::string_view key)
{
	fail(exit_no, invocation.file, "key exists: " + escaped(key));
}
