/*
 * Converts arbitrary byte strings to a printable one-line text and back. Encoding walks the input,
 * passes whole UTF-8 sequences through and spells out in hex what it cannot show, while decoding
 * reverses the backslash forms and leaves other bytes alone. The functions share no state;
 * encoding appends to the caller's string, but decoding empties its target first.
 */
#include "escape.h"

namespace {

const char hex_digits[] = "0123456789abcdef";

bool is_continuation(unsigned char byte)
{
	return (byte & 0xc0) == 0x80;
}

// The length of the well-formed UTF-8 sequence of two or more bytes at
// the start of bytes, or 0.  C1 controls (U+0080 to U+009F), surrogates
// and overlong forms are not well formed here.
size_t utf8_sequence_length(std::string_view bytes)
{
	// bytes must hold at least one byte, since the lead is read before the size is checked.
	auto at = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
	unsigned char lead = at(0);
	size_t length = lead >= 0xc2 && lead <= 0xdf ? 2 : lead >= 0xe0 && lead <= 0xef ? 3
		: lead >= 0xf0 && lead <= 0xf4 ? 4 : 0;
	if (length == 0 || bytes.size() < length)
		return 0;
	for (size_t i = 1; i < length; ++i)
		if (!is_continuation(at(i)))
			return 0;
	// Some lead bytes narrow the second one: 0xc2 to leave out C1 controls, 0xe0 and 0xf0 to bar
	// overlong forms, 0xed surrogates, and 0xf4 anything past U+10FFFF.
	unsigned char second = at(1);
	bool in_range = (lead != 0xc2 || second >= 0xa0) && (lead != 0xe0 || second >= 0xa0) &&
		(lead != 0xed || second <= 0x9f) && (lead != 0xf0 || second >= 0x90) &&
		(lead != 0xf4 || second <= 0x8f);
	return in_range ? length : 0;
}

int hex_value(char digit)
{
	if (digit >= '0' && digit <= '9')
		return digit - '0';
	if (digit >= 'a' && digit <= 'f')
		return digit - 'a' + 10;
	if (digit >= 'A' && digit <= 'F')
		return digit - 'A' + 10;
	return -1;
}

}  // namespace

void append_escaped(std::string &out, std::string_view bytes)
{
	for (size_t i = 0; i < bytes.size();) {
		unsigned char byte = static_cast<unsigned char>(bytes[i]);
		if (byte == '\\') {
			out += "\\\\";
		} else if (byte == '\t') {
			out += "\\t";
		} else if (byte == '\n') {
			out += "\\n";
		} else if (byte == '\r') {
			out += "\\r";
		} else if (byte >= 0x20 && byte < 0x7f) {
			out += static_cast<char>(byte);
		} else if (size_t length = utf8_sequence_length(bytes.substr(i))) {
			out.append(bytes.substr(i, length));
			i += length;
			continue;
		} else {
			out += "\\x";
			out += hex_digits[byte >> 4];
			out += hex_digits[byte & 0xf];
		}
		++i;
	}
}

std::string escaped(std::string_view bytes)
{
	std::string out;
	append_escaped(out, bytes);
	return out;
}

bool unescape(std::string_view text, std::string &out)
{
	out.clear();
	for (size_t i = 0; i < text.size(); ++i) {
		if (text[i] != '\\') {
			out += text[i];
			continue;
		}
		// A backslash at the end of text gives '\0', which matches no escape and so fails.
		char kind = ++i < text.size() ? text[i] : '\0';
		if (kind == '\\') {
			out += '\\';
		} else if (kind == 't') {
			out += '\t';
		} else if (kind == 'n') {
			out += '\n';
		} else if (kind == 'r') {
			// i is at the x, so more than two bytes must remain for both digits to exist.
			out += '\r';
		} else if (kind == 'x' && text.size() - i > 2) {
			int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
			if (high < 0 || low < 0)
				return false;
			out += static_cast<char>(high << 4 | low);
			i += 2;
		} else {
			return false;
		}
	}
	return true;
}
