// SPDX-License-Identifier: MIT
#include "scratch_file.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace {

// Keeps a single directory per process, made on first use, and hands out the same database name
// each time after deleting the files of the previous input. Scratch files must be written after
// fresh_scratch_database, which would otherwise delete them.
struct TempDir {
	std::string path;
	TempDir()
	{
		// Memory-backed where there is such a directory: every input syncs files.
		std::string pattern =
			access("/dev/shm", W_OK) == 0 ? "/dev/shm/ndbm-fuzz-XXXXXX" : "/tmp/ndbm-fuzz-XXXXXX";
		if (mkdtemp(pattern.data()) == nullptr)
			report_and_abort("mkdtemp failed");
		path = pattern;
	}
	~TempDir()
	{
		clear();
		rmdir(path.c_str());
	}
	std::string database() const { return path + "/db"; }
	void clear() const
	{
		// rmdir removes only an empty directory, so a suffix missing here would leave it behind.
		for (const char *suffix : {".db", ".db-wal", ".db-shm", ".db-journal", ".db-lock"})
			unlink((database() + suffix).c_str());
	}
};

TempDir &scratch()
{
	static TempDir dir;
	return dir;
}

}  // namespace

const std::string &fresh_scratch_database()
{
	static const std::string name = scratch().database();
	scratch().clear();
	return name;
}

void write_scratch_file(const std::string &suffix, const std::string &bytes)
{
	std::ofstream(scratch().database() + suffix, std::ios::binary | std::ios::trunc) << bytes;
}

void report_and_abort(const std::string &what)
{
	std::fprintf(stderr, "%s\n", what.c_str());
	// abort runs no static destructors, so the directory and its files stay.
	std::abort();
}
