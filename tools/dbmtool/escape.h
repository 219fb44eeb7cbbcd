// SPDX-License-Identifier: MIT
// The text form of a byte string, in which dbmtool shows keys and writes
// dumps.  Printable ASCII and well-formed UTF-8 stand for themselves;
// backslash, tab, newline and carriage return are written \\ \t \n \r,
// and every other byte \xHH, the bytes of the invisible characters that
// change how text around them reads (U+202E, U+2028, U+FEFF and their
// kin) included.  The text holds no tab, newline or control character,
// shows every character it holds, and names any byte string exactly.
#pragma once

#include <string>
#include <string_view>

void append_escaped(std::string &out, std::string_view bytes);
std::string escaped(std::string_view bytes);

// The same form with tabs and newlines left as they are: data shown on a
// terminal, which no byte of it can drive.
void append_for_terminal(std::string &out, std::string_view bytes);

// Replaces out with the bytes text stands for.  Returns false when text
// holds a backslash that starts no escape; any other byte of text stands
// for itself.
bool unescape(std::string_view text, std::string &out);
