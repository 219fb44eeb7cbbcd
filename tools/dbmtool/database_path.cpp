// SPDX-License-Identifier: MIT
#include "database_path.h"

#include <cctype>
#include <sys/stat.h>

namespace {

// Maps between the name on the command line and the name dbm_open takes, by text alone except
// where database_path looks at which files exist. Engine names pass through both mappings
// unchanged.
const char suffix[] = ".db";

bool exists(const std::string &path)
{
	// lstat does not follow a final symbolic link, so a dangling one still counts as existing.
	struct stat st;
	return lstat(path.c_str(), &st) == 0;
}

}  // namespace

// As dbm_open reads a name: a letter, then letters, digits, "+", "-" and
// ".", then "://".
bool is_engine_name(const std::string &name)
{
	size_t n = 0;
	while (n < name.size() && (std::isalpha(static_cast<unsigned char>(name[n])) ||
		(n > 0 && (std::isdigit(static_cast<unsigned char>(name[n])) || name[n] == '+' ||
			name[n] == '-' || name[n] == '.'))))
		n++;
	return n > 0 && name.compare(n, 3, "://") == 0;
}

std::string ndbm_name(const std::string &path)
{
	if (is_engine_name(path) || !path.ends_with(suffix))
		return path;
	// sizeof counts the terminating NUL, hence the 1: colours.db keeps 10 - 3 characters, colours.
	return path.substr(0, path.size() - (sizeof suffix - 1));
}

std::string database_path(const std::string &name)
{
	if (is_engine_name(name))
		return name;
	bool named_file = name.ends_with(suffix);
	if (named_file && exists(name))
		return name;
	std::string ndbm_file = name + suffix;
	if (exists(ndbm_file) || !named_file)
		return ndbm_file;
	return name;
}
