// SPDX-License-Identifier: MIT
// A look at a database file through SQLite itself, beside the library.
#pragma once

#include <string>

// The first column of the first row sql gives on a read-only connection
// to path, as text; empty when there is none.
std::string first_value(const std::string &path, const std::string &sql);
