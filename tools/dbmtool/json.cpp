// SPDX-License-Identifier: MIT
// JSON objects, their strings, numbers and records' bytes (see json.h).
#include "json.h"

#include "output.h"

#include <cctype>

namespace {

const char hex_digits[] = "0123456789abcdef";

// Only the low 16 bits of unit are written, highest digit first, so a larger character must be
// split by the caller.
void append_u_escape(std::string &out, char32_t unit)
{
	out += "\\u";
	for (int shift = 12; shift >= 0; shift -= 4)
		out += hex_digits[(unit >> shift) & 0xf];
}

// A character as JSON writes it where it could drive a terminal: \uXXXX,
// as a surrogate pair past U+FFFF.
void append_escaped_character(std::string &out, char32_t c)
{
	if (c <= 0xffff) {
		append_u_escape(out, c);
		return;
	}
	c -= 0x10000;
	append_u_escape(out, 0xd800 + (c >> 10));
	append_u_escape(out, 0xdc00 + (c & 0x3ff));
}

// The two-character escape JSON has for byte, or null.
const char *short_escape(unsigned char byte)
{
	switch (byte) {
	case '"':
		return "\\\"";
	case '\\':
		return "\\\\";
	case '\b':
		return "\\b";
	case '\f':
		return "\\f";
	case '\n':
		return "\\n";
	case '\r':
		return "\\r";
	case '\t':
		return "\\t";
	default:
		return nullptr;
	}
}

bool is_utf8(std::string_view bytes)
{
	for (size_t i = 0; i < bytes.size();) {
		size_t length = static_cast<unsigned char>(bytes[i]) < 0x80 ? 1 : utf8_sequence_length(bytes.substr(i));
		if (length == 0)
			return false;
		i += length;
	}
	return true;
}

// A JSON string of well-formed UTF-8 text.
void append_json_text(std::string &out, std::string_view text)
{
	out += '"';
	for (size_t i = 0; i < text.size();) {
		unsigned char byte = static_cast<unsigned char>(text[i]);
		if (byte >= 0x80) {
			// text must have passed is_utf8: a length of 0 here would keep i from moving and the
			// loop from ending.
			size_t length = utf8_sequence_length(text.substr(i));
			std::string_view sequence = text.substr(i, length);
			if (char32_t c = code_point(sequence); is_invisible(c))
				append_escaped_character(out, c);
			else
				out.append(sequence);
			i += length;
			continue;
		}
		if (const char *short_form = short_escape(byte))
			out += short_form;
		else if (byte < 0x20 || byte == 0x7f)
			append_u_escape(out, byte);
		else
			out += static_cast<char>(byte);
		i++;
	}
	out += '"';
}

void append_base64(std::string &out, std::string_view bytes)
{
	static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
	out += '"';
	for (size_t i = 0; i < bytes.size(); i += 3) {
		uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
		if (i + 1 < bytes.size())
			group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
		if (i + 2 < bytes.size())
			group |= static_cast<unsigned char>(bytes[i + 2]);
		// In the last group n bytes fill n + 1 digits and = pads the rest: the lone byte 0xff
		// makes the group 0xff0000, digits 63 and 48, and so /w==.
		for (size_t digit = 0; digit < 4; digit++)
			out += i + digit <= bytes.size() ? digits[(group >> (18 - 6 * digit)) & 0x3f] : '=';
	}
	out += '"';
}

// Whether text is a JSON number as it stands: -?(0|[1-9][0-9]*)(.[0-9]+)?
// ([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view text)
{
	size_t i = 0;
	// Steps i over a run of digits and returns its length, 0 if there is none.
	auto digits = [&] {
		size_t start = i;
		while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
			i++;
		return i - start;
	};
	if (i < text.size() && text[i] == '-')
		i++;
	size_t whole = digits();
	// A leading zero may only stand alone: 0 passes, 007 does not.
	if (whole == 0 || (whole > 1 && text[i - whole] == '0'))
		return false;
	if (i < text.size() && text[i] == '.' && (++i, digits() == 0))
		return false;
	if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
		i++;
		if (i < text.size() && (text[i] == '+' || text[i] == '-'))
			i++;
		if (digits() == 0)
			return false;
	}
	// Anything left over, such as the unit in "12 ms", makes the text no number.
	return i == text.size();
}

}  // namespace

void JsonObject::start(std::string_view name)
{
	// members_ holds the members without their braces, so when it is empty this is the first and
	// needs no comma. Names are not compared, so one added twice is written twice.
	if (!members_.empty())
		members_ += ",";
	append_json_string(members_, name);
	members_ += ":";
}

JsonObject &JsonObject::add(std::string_view name, std::string_view text)
{
	start(name);
	append_json_string(members_, text);
	return *this;
}

JsonObject &JsonObject::add(std::string_view name, uint64_t number)
{
	start(name);
	members_ += std::to_string(number);
	return *this;
}

JsonObject &JsonObject::add(std::string_view name, int64_t number)
{
	start(name);
	members_ += std::to_string(number);
	return *this;
}

JsonObject &JsonObject::add(std::string_view name, bool truth)
{
	start(name);
	members_ += truth ? "true" : "false";
	return *this;
}

JsonObject &JsonObject::add(std::string_view name, const JsonObject &object)
{
	start(name);
	// The nested object is copied as it stands, so members added to it later do not show here.
	members_ += object.text();
	return *this;
}

JsonObject &JsonObject::add_figure(std::string_view name, std::string_view text)
{
	if (!is_json_number(text))
		return add(name, text);
	start(name);
	// The text is copied unchanged, so 1.50 stays 1.50 and no digits are lost to a conversion.
	members_ += text;
	return *this;
}

JsonObject &JsonObject::add_bytes(std::string_view name, std::string_view bytes)
{
	if (is_utf8(bytes)) {
		start(name);
		append_json_text(members_, bytes);
	} else {
		// The suffix tells a reader which members to decode; empty bytes count as UTF-8 and keep
		// the plain name.
		start(std::string(name) + "_base64");
		append_base64(members_, bytes);
	}
	return *this;
}
