// SPDX-License-Identifier: MIT
// A figure of db_info's details, the lines "name: value" an engine adds.
#pragma once

#include <ndbm/db.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The value of the line called name, when it is a number; else nullopt.
inline std::optional<uint64_t> detail_figure(const struct db_info &info, std::string_view name)
{
	std::string_view details = info.details != nullptr ? info.details : "";
	std::string start = std::string(name) + ": ";
	for (size_t at = 0; at < details.size();) {
		size_t end = details.find('\n', at);
		std::string_view line = details.substr(at, end == std::string_view::npos ? end : end - at);
		at = end == std::string_view::npos ? details.size() : end + 1;
		if (!line.starts_with(start) || line.size() == start.size())
			continue;
		uint64_t value = 0;
		for (char c : line.substr(start.size())) {
			if (c < '0' || c > '9')
				return std::nullopt;
			value = value * 10 + static_cast<uint64_t>(c - '0');
		}
		return value;
	}
	return std::nullopt;
}
