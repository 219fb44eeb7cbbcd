#include "database_path.h"

#include <sys/stat.h>

namespace {

const char suffix[] = ".db";

bool exists(const std::string &path)
{
	struct stat st;
	return lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string database_path(const std::string &name)
{
	bool named_file = name.ends_with(suffix);
	if (named_file && exists(name))
		return name;
	std::string ndbm_file = name + suffix;
	if (exists(ndbm_file) || !named_file)
		return ndbm_file;
	return name;
}
