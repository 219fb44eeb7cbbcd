// SPDX-License-Identifier: MIT
// A handle's connection to its file (file_connect.cpp): how it reaches
// the file beside the log and index there, the connection and what it
// runs with, the layout made current, and the log every writer uses.
// Each step refuses by throwing OpenRefused (refuse_open, engine_kit.h).
#pragma once

#include "file_companions.h"
#include "file_handle.h"

#include <string>

struct Request {
	bool writable;
	bool create;
	bool truncate;
	bool nonblocking;  // no call waits for another writer
};

// Where a handle's file is: its directory, its name there, and the name
// SQLite is given (file_target.h).
struct Place {
	int dir;
	const std::string &name;
	const std::string &sqlite_name;
};

enum class Connected {
	yes,           // f holds a connection to a database of this library
	replace_file,  // the file is foreign or damaged and is to be replaced (O_TRUNC)
	look_again,    // the file at the name is not the one identified as id any more
};

// Connects f to the file at place, the one identified as id, and leaves
// it holding a database of this library, its statements prepared.  A
// writer makes the log and index first where they are not usable
// (file_companions.h); a reader makes nothing: where they are not usable
// it reads the file alone (file_alone.cpp), and where it would miss
// commits that way it is refused (EACCES).
Connected connect(FileDb &f, const Place &place, const Request &req, const FileIdentity &id);
