// SPDX-License-Identifier: MIT
// The database's files, and what dbmtool refuses to do with them (see
// database_files.h).
#include "database_files.h"

#include "output.h"

#include <climits>
#include <cstdlib>
#include <optional>
#include <sys/stat.h>

namespace {

// An empty result covers any failure of the call, not just a missing file. With follow false, a
// symbolic link is described itself instead of its target.
std::optional<struct stat> status_of(const std::string &path, bool follow)
{
	struct stat st;
	if ((follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0)
		return std::nullopt;
	return st;
}

// The absolute path of path, through the real path of its directory; ""
// when the directory cannot be found.
std::string real_path_of(const std::string &path)
{
	size_t slash = path.find_last_of('/');
	// A bare "a.db" gives ".", "/a.db" gives "/" and "d/a.db" gives "d".
	std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
	char real[PATH_MAX];
	if (realpath(directory.c_str(), real) == nullptr)
		return "";
	std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
	// When the directory is the root, real already ends in a slash, so "/" and "a.db" join as
	// "/a.db", not "//a.db".
	return std::string(real) + (real[1] == '\0' ? "" : "/") + base;
}

// Device and inode decide when both files can be examined, which also catches hard links.
// Otherwise the paths are compared, so an output that does not exist yet can still match.
bool same_file(const DatabaseFile &file, const std::string &real, const std::optional<struct stat> &st)
{
	if (std::optional<struct stat> other = status_of(file.path, true); other && st)
		return other->st_dev == st->st_dev && other->st_ino == st->st_ino;
	return !real.empty() && real == file.path;
}

}  // namespace

// The order is kept because callers take the first entry as the database and the later ones as its
// companions. The list is empty when index 0 already fails.
std::vector<DatabaseFile> database_files(const DatabaseName &name)
{
	std::vector<DatabaseFile> files;
	char path[PATH_MAX];
	const char *kind = nullptr;
	for (unsigned index = 0; db_resolve_file(name.ndbm.c_str(), index, &kind, path, sizeof path) == 0; index++)
		files.push_back(DatabaseFile{path, kind});
	return files;
}

void refuse_database_file(const DatabaseName &name, const std::string &operand)
{
	std::string target = operand;
	if (follow_links(target) != 0)
		return;  // the output's own open reports it
	std::string real = real_path_of(target);
	std::optional<struct stat> st = status_of(target, true);
	std::vector<DatabaseFile> files = database_files(name);
	for (const DatabaseFile &file : files) {
		if (!same_file(file, real, st))
			continue;
		// This compares addresses, so the loop variable must stay a reference to the element.
		if (&file == &files.front())
			fail(exit_failure, operand, "is the database itself; write the dump to another file");
		fail(exit_failure, operand,
			"is the " + file.kind + " of the database " + escaped(files.front().path) +
				"; write the dump to another file");
	}
}

std::string companion_fault(const DatabaseName &name)
{
	std::vector<DatabaseFile> files = database_files(name);
	for (size_t i = 1; i < files.size(); i++) {
		std::optional<struct stat> st = status_of(files[i].path, false);
		// A missing companion is no fault. The link test comes before the regular-file test, which
		// would otherwise claim symbolic links too.
		const char *fault = !st         ? nullptr
			: S_ISLNK(st->st_mode)  ? "is a symbolic link"
			: !S_ISREG(st->st_mode) ? "is not a regular file"
			: st->st_nlink > 1      ? "has another name, a hard link"
						: nullptr;
		if (fault != nullptr)
			return "its " + files[i].kind + " " + escaped(files[i].path) + " " + fault +
				", which the library refuses beside a database";
	}
	return "";
}
