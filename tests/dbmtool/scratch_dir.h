// A fresh directory, removed with everything in it at the end of its scope.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <unistd.h>

// Creates a uniquely named directory under the system's temporary directory and owns it until
// destruction; copying is deleted because two owners would each remove the same tree.
class ScratchDir {
public:
	ScratchDir()
	{
		// mkdtemp overwrites the six X's in place, so it needs a writable string.
		std::string pattern = (std::filesystem::temp_directory_path() / "dbmtool-test-XXXXXX").string();
		if (mkdtemp(pattern.data()) == nullptr)
			throw std::runtime_error("mkdtemp failed");
		path_ = pattern;
	}
	ScratchDir(const ScratchDir &) = delete;
	ScratchDir &operator=(const ScratchDir &) = delete;
	~ScratchDir()
	{
		std::error_code ignored;
		// Owner access is added before the iterator steps into a directory, so the walk can
		// descend and remove_all can empty it.
		for (const auto &entry : std::filesystem::recursive_directory_iterator(path_, ignored))
			if (entry.is_directory(ignored))
				std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
					std::filesystem::perm_options::add, ignored);
		std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
			std::filesystem::perm_options::add, ignored);
		std::filesystem::remove_all(path_, ignored);
	}

	const std::string &path() const { return path_; }
	std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
	std::string path_;
};
