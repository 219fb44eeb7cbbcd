// A fresh directory, removed with everything in it at the end of its scope.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <unistd.h>

class TempDir {
public:
	TempDir()
	{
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
		fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
		for (const auto &entry : fs::recursive_directory_iterator(path_, ignored))
			if (entry.is_directory(ignored))
				fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
		fs::remove_all(path_, ignored);
	}

	const std::string &path() const { return path_; }
	std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
	std::string path_;
};
