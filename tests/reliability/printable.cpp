// SPDX-License-Identifier: MIT
#include "printable.h"

#include <cstdio>

// Escapes quotes and backslashes too, so the quoted text stays unambiguous: a"b gives "a\x22b".
// The limit counts input bytes, and a cut string ends with its full length.
std::string printable(const std::string &bytes, size_t limit)
{
	std::string out = "\"";
	for (size_t i = 0; i < bytes.size() && i < limit; i++) {
		unsigned char c = static_cast<unsigned char>(bytes[i]);
		if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
			out += static_cast<char>(c);
		} else {
			char hex[5];
			std::snprintf(hex, sizeof hex, "\\x%02x", c);
			out += hex;
		}
	}
	out += "\"";
	if (bytes.size() > limit)
		out += "... (" + std::to_string(bytes.size()) + " bytes)";
	return out;
}
