// SPDX-License-Identifier: MIT
// Bytes shown in a failure message, for the code that the tests and the
// fuzzers share, which stays free of the test framework.
#pragma once

#include <string>

// Shows bytes readably in a failure message: printable ASCII as it is,
// anything else as \xNN, and no more than limit bytes of a long string.
std::string printable(const std::string &bytes, size_t limit = 48);
