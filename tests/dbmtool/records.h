// SPDX-License-Identifier: MIT
// Databases made and read through the library itself, to set up and
// check what dbmtool does.
#pragma once

#include "../support/file_bytes.h"

#include <map>
#include <string>

using Records = std::map<std::string, std::string>;

// Creates the database file (FILE.db) holding records.
void make_database(const std::string &file, const Records &records);

// Every record of the database file.
Records read_database(const std::string &file);
