// The commands dbmtool runs on a database, each one function.
#pragma once

#include "command_line.h"

#include <string_view>

enum Option : unsigned {
	option_insert = 1,
	option_escaped = 2,
};

struct Command {
	const char *name;
	const char *synopsis;  // what follows FILE on its command line
	size_t operands;
	unsigned options;  // the Options it takes
	int (*run)(const Invocation &);
};

// The command called name, or null.
const Command *find_command(const std::string &name);

int run_create(const Invocation &);
int run_delete(const Invocation &);
int run_dump(const Invocation &);
int run_get(const Invocation &);
int run_keys(const Invocation &);
int run_count(const Invocation &);
int run_load(const Invocation &);
int run_put(const Invocation &);

// Stop the command with exit status 1, naming the key.
[[noreturn]] void fail_key_not_found(const Invocation &invocation, std::string_view key);
[[noreturn]] void fail_key_exists(const Invocation &invocation, std::string_view key);
