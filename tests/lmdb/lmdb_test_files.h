// SPDX-License-Identifier: MIT
// What the LMDB engine's tests name and measure: the lmdb:// name of a
// database in a temporary directory, the size of a file, and whether the
// process may map 1 TiB.
#pragma once

#include "../support/temp_dir.h"

#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>

inline std::string lmdb_name(const TempDir &dir)
{
	return "lmdb://" + (dir / "db");
}

// Whether the process may take the address space of a map of 1 TiB.
inline bool address_space_unlimited()
{
	struct rlimit address_space {};
	return getrlimit(RLIMIT_AS, &address_space) == 0 && address_space.rlim_cur == RLIM_INFINITY;
}

// The file's size, or -1 when it cannot be read.
inline off_t size_of(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}
