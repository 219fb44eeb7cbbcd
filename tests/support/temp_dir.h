// SPDX-License-Identifier: MIT
// A fresh directory, removed with everything in it at the end of its scope.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

// The constructor has mkdtemp make the directory under the system's temporary path, and the
// destructor widens permissions before it deletes, so a test may leave directories there closed to
// their owner. Copying is deleted because two objects would remove the same path.
class TempDir {
public:
	TempDir()
	{
		// mkdtemp replaces the six X's in place, so pattern holds the real name only after the
		// call.
		std::string pattern = (std::filesystem::temp_directory_path() / "ndbm-test-XXXXXX").string();
		if (mkdtemp(pattern.data()) == nullptr)
			throw std::runtime_error("mkdtemp failed");
		path_ = pattern;
	}
	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;
	~TempDir()
	{
		namespace fs = std::filesystem;
		std::error_code ignored;
		// A directory can be listed only with its owner's permissions, so the root gets them
		// before the walk, and each subdirectory before the iterator steps into it.
		fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
		for (const auto &entry : fs::recursive_directory_iterator(path_, ignored))
			if (entry.is_directory(ignored))
				fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
		fs::remove_all(path_, ignored);
	}

	const std::string &path() const { return path_; }
	std::string operator/(const std::string &name) const { return path_ + "/" + name; }

	// The names of the files in the directory, sorted.
	std::vector<std::string> entries() const
	{
		std::vector<std::string> names;
		for (const auto &entry : std::filesystem::directory_iterator(path_))
			names.push_back(entry.path().filename().string());
		// directory_iterator promises no order, so sorting lets tests compare against a fixed
		// list.
		std::sort(names.begin(), names.end());
		return names;
	}

private:
	std::string path_;
};
