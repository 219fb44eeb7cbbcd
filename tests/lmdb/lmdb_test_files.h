// SPDX-License-Identifier: MIT
// What the LMDB engine's tests name and measure: the lmdb:// name of a
// database in a temporary directory, and the size of a file.
#pragma once

#include "../support/temp_dir.h"

#include <string>
#include <sys/stat.h>
#include <sys/types.h>

inline std::string lmdb_name(const TempDir &dir)
{
	return "lmdb://" + (dir / "db");
}

// The file's size, or -1 when it cannot be read.
inline off_t size_of(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}
