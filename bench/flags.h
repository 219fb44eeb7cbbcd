// SPDX-License-Identifier: MIT
// Reading the benchmark programs' own flags, of the form --name=value.
#pragma once

#include <string>
#include <string_view>

// The value of arg when it is the flag name (given with its "="), else "".
inline std::string flag_value(std::string_view arg, std::string_view name)
{
	return arg.starts_with(name) ? std::string(arg.substr(name.size())) : std::string();
}
