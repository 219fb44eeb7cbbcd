// SPDX-License-Identifier: MIT
// A whole file's bytes, read or written at once, and what a descriptor
// gives until its writers close it.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

inline std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream out;
	out << in.rdbuf();
	return out.str();
}

inline void write_file(const std::string &path, const std::string &bytes)
{
	std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string read_until_closed(int fd)
{
	std::string bytes;
	char buffer[4096];
	ssize_t n;
	while ((n = read(fd, buffer, sizeof buffer)) > 0)
		bytes.append(buffer, static_cast<size_t>(n));
	return bytes;
}
