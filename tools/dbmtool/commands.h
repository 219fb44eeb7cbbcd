// SPDX-License-Identifier: MIT
// The commands dbmtool runs on a database, each one function.
#pragma once

#include "command_line.h"

#include <cstddef>
#include <string_view>

// The options a command may take besides those every command takes:
// --wait, --read-only and -q.
enum Option : unsigned {
	option_insert = 1,
	option_escaped = 2,
	option_key_range = 4,  // --prefix, --from, --before
};

struct Command {
	const char *name;
	const char *synopsis;  // what follows FILE on its command line
	size_t least_operands, most_operands;
	unsigned options;  // the Options it takes
	bool changes;      // it may change the database
	int (*run)(const Invocation &);
};

// The command called name, or null.
const Command *find_command(const std::string &name);

int run_check(const Invocation &);
int run_compact(const Invocation &);
int run_count(const Invocation &);
int run_create(const Invocation &);
int run_delete(const Invocation &);
int run_dump(const Invocation &);
int run_exists(const Invocation &);
int run_get(const Invocation &);
int run_info(const Invocation &);
int run_keys(const Invocation &);
int run_load(const Invocation &);
int run_put(const Invocation &);

// Reports that key holds no record, or (put --insert) that it does.
void report_key_not_found(const Invocation &invocation, std::string_view key);
[[noreturn]] void fail_key_not_found(const Invocation &invocation, std::string_view key);
[[noreturn]] void fail_key_exists(const Invocation &invocation, std::string_view key);
