// SPDX-License-Identifier: MIT
// The database file a fuzzer works on: one name in a directory of the
// fuzzing process's own, emptied before each input and removed at exit.
#pragma once

#include <string>

// The name to pass to dbm_open; no file of it exists on return.
const std::string &fresh_scratch_database();

// Writes bytes to the file the database's name plus suffix names.
void write_scratch_file(const std::string &suffix, const std::string &bytes);

// Prints what went wrong and aborts, for the fuzzer to keep the input.
[[noreturn]] void report_and_abort(const std::string &what);
