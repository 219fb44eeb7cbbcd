// SPDX-License-Identifier: MIT
#pragma once

#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <unistd.h>

// Makes dir the working directory for the length of its scope.
class InDirectory {
public:
	explicit InDirectory(const std::string &dir) : saved_(open(".", O_RDONLY | O_DIRECTORY))
	{
		if (saved_ < 0 || chdir(dir.c_str()) != 0)
			throw std::runtime_error("cannot enter " + dir);
	}
	InDirectory(const InDirectory &) = delete;
	InDirectory &operator=(const InDirectory &) = delete;
	~InDirectory()
	{
		if (fchdir(saved_) != 0)
			std::abort();
		close(saved_);
	}

private:
	int saved_;
};
