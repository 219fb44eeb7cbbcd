// SPDX-License-Identifier: MIT
// The pages of a file database as SQLite lays them out, for tests that
// damage chosen pages of its bytes: the page size, each page's b-tree
// type, the pages that hold given bytes, and pages overwritten.  Pages
// are numbered from 1, as SQLite numbers them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// SQLite's b-tree page types.
enum PageType : unsigned char {
	index_interior_page = 2,
	table_interior_page = 5,
	index_leaf_page = 10,
	table_leaf_page = 13,
};

inline size_t page_size_of(const std::string &file)
{
	size_t size = static_cast<unsigned char>(file[16]) << 8 | static_cast<unsigned char>(file[17]);
	return size == 1 ? 65536 : size;
}

inline size_t page_count_of(const std::string &file)
{
	return file.size() / page_size_of(file);
}

// The type byte of a page's b-tree header, which page 1 has after the
// file's header.
inline unsigned char page_type(const std::string &file, size_t page)
{
	size_t header = page == 1 ? 100 : 0;
	return static_cast<unsigned char>(file[(page - 1) * page_size_of(file) + header]);
}

// The pages of type type, in order.
inline std::vector<size_t> pages_of_type(const std::string &file, unsigned char type)
{
	std::vector<size_t> pages;
	for (size_t page = 1; page <= page_count_of(file); page++)
		if (page_type(file, page) == type)
			pages.push_back(page);
	return pages;
}

// The pages in which bytes begin.
inline std::vector<size_t> pages_holding(const std::string &file, std::string_view bytes)
{
	std::vector<size_t> pages;
	size_t size = page_size_of(file);
	for (size_t at = file.find(bytes); at != std::string::npos; at = file.find(bytes, at + 1))
		if (pages.empty() || pages.back() != at / size + 1)
			pages.push_back(at / size + 1);
	return pages;
}

inline void overwrite_page(std::string &file, size_t page, char fill)
{
	size_t size = page_size_of(file);
	file.replace((page - 1) * size, size, size, fill);
}
