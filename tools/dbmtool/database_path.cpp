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

bool is_engine_name(const std::string &name)
{
	size_t scheme_end = name.find("://");
	return scheme_end != std::string::npos && scheme_end > 0 && name.find('/') == scheme_end + 1;
}

std::string ndbm_name(const std::string &path)
{
	if (is_engine_name(path) || !path.ends_with(suffix))
		return path;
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
