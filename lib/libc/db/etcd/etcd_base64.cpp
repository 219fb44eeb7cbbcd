// SPDX-License-Identifier: MIT
#include "etcd_base64.h"

#include <cstdint>

namespace {

// Turns bytes into base64 text and back, three bytes to four characters, by shifting them through
// a 32-bit word; the encoder indexes this table and the decoder inverts it with value_of.
const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value_of(char c)
{
	if (c >= 'A' && c <= 'Z')
		return c - 'A';
	if (c >= 'a' && c <= 'z')
		return c - 'a' + 26;
	if (c >= '0' && c <= '9')
		return c - '0' + 52;
	// Decoding also takes '-' and '_', which the encoder never writes.
	if (c == '+' || c == '-')
		return 62;
	if (c == '/' || c == '_')
		return 63;
	return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes)
{
	std::string out;
	out.reserve((bytes.size() + 2) / 3 * 4);
	size_t i = 0;
	for (; i + 3 <= bytes.size(); i += 3) {
		uint32_t word = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 |
			uint8_t(bytes[i + 2]);
		out += alphabet[word >> 18];
		out += alphabet[(word >> 12) & 63];
		out += alphabet[(word >> 6) & 63];
		out += alphabet[word & 63];
	}
	size_t left = bytes.size() - i;
	if (left > 0) {
		// A lone byte sits at the top of the 24 bits: 0x4D gives indexes 19 and 16, hence "TQ==".
		uint32_t word = uint32_t(uint8_t(bytes[i])) << 16;
		if (left == 2)
			word |= uint32_t(uint8_t(bytes[i + 1])) << 8;
		out += alphabet[word >> 18];
		out += alphabet[(word >> 12) & 63];
		out += left == 2 ? alphabet[(word >> 6) & 63] : '=';
		out += '=';
	}
	return out;
}

bool base64_decode(std::string_view text, std::string &out)
{
	while (!text.empty() && text.back() == '=')
		text.remove_suffix(1);
	// One character beyond a group of four carries six bits, too few for a byte.
	if (text.size() % 4 == 1)
		return false;
	out.reserve(out.size() + text.size() * 3 / 4);
	uint32_t word = 0;
	int bits = 0;
	for (char c : text) {
		int v = value_of(c);
		if (v < 0)
			return false;
		// At most 12 low bits are still pending here; bytes already written shift out of the
		// unsigned word.
		word = word << 6 | uint32_t(v);
		bits += 6;
		if (bits >= 8) {
			bits -= 8;
			out += char((word >> bits) & 0xff);
		}
	}
	return true;
}
