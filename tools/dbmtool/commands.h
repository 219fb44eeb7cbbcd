// SPDX-License-Identifier: MIT
// The commands dbmtool runs on a database, one function each, which
// returns the exit status or throws a Failure (see command_line.h for
// their table).
#pragma once

struct Invocation;

int run_check(const Invocation &);
int run_compact(const Invocation &);
int run_count(const Invocation &);
int run_copy(const Invocation &);
int run_create(const Invocation &);
int run_delete(const Invocation &);
int run_dump(const Invocation &);
int run_exists(const Invocation &);
int run_get(const Invocation &);
int run_info(const Invocation &);
int run_keys(const Invocation &);
int run_load(const Invocation &);
int run_put(const Invocation &);
int run_salvage(const Invocation &);
