// SPDX-License-Identifier: MIT
// The file a database name on the command line stands for.
#pragma once

#include <string>

// A name "scheme://..." names a database of the engine for the scheme,
// the name as it is (see dbm_open(3)).
bool is_engine_name(const std::string &name);

// The name dbm_open takes for the database at path.
std::string ndbm_name(const std::string &path);

// An engine name is itself.  A name that ends in ".db" and names an
// existing file is that file.
// Otherwise the database is name+".db", as dbm_open(3) keeps it, when
// that file exists.  When neither exists, the file to create is name
// itself if it ends in ".db", and name+".db" if not.
std::string database_path(const std::string &name);
