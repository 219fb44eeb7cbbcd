// SPDX-License-Identifier: MIT
// Runs a check in a child process that is killed if it outlives its time,
// so that a crash or a hang in the code under test fails one check
// instead of the whole test program.
#pragma once

#include <functional>
#include <string>

// The text a check returns to be skipped rather than failed.
inline const std::string skipped_prefix = "skipped: ";

// Runs check in a child with a limit of seconds.  Returns what check
// returned (empty when all went well), or what ended the child instead.
std::string in_bounded_child(const std::function<std::string()> &check, unsigned seconds = 60);
