// SPDX-License-Identifier: MIT
// The JSON dbmtool writes: one object on one line, its members in the
// order they are added.
//
// Names and the engine's words are strings of their escaped form (see
// output.h), as messages show them.  Numbers are JSON numbers, and so is
// a figure of the engine's whose text is one.  A record's key or data is
// a member of its own name holding the bytes as UTF-8 text where they
// are well-formed UTF-8, or a member NAME_base64 holding them in base64
// where they are not.  No byte of the text drives a terminal: control
// and invisible characters are written \uXXXX.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class JsonObject {
public:
	JsonObject &add(std::string_view name, std::string_view text);
	// Not the overload of bool, which a pointer would otherwise take.
	JsonObject &add(std::string_view name, const char *text) { return add(name, std::string_view(text)); }
	JsonObject &add(std::string_view name, uint64_t number);
	JsonObject &add(std::string_view name, int64_t number);
	JsonObject &add(std::string_view name, bool truth);
	JsonObject &add(std::string_view name, const JsonObject &object);
	// A figure of the engine's: a JSON number when its text is one, else
	// a string as add gives it.
	JsonObject &add_figure(std::string_view name, std::string_view text);
	// Bytes of a record: "name" as text, or "name_base64".
	JsonObject &add_bytes(std::string_view name, std::string_view bytes);

	std::string text() const { return "{" + members_ + "}"; }

private:
	void start(std::string_view name);

	std::string members_;
};
