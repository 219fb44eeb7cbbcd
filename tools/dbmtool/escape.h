// The text form of a byte string, in which dbmtool shows keys and writes
// dumps.  Printable ASCII and well-formed UTF-8 stand for themselves;
// backslash, tab, newline and carriage return are written \\ \t \n \r,
// and every other byte \xHH.  The text holds no tab, newline or control
// character, and names any byte string exactly.
#pragma once

#include <string>
#include <string_view>

void append_escaped(std::string &out, std::string_view bytes);
std::string escaped(std::string_view bytes);

// Replaces out with the bytes text stands for.  Returns false when text
// holds a backslash that starts no escape; any other byte of text stands
// for itself.
bool unescape(std::string_view text, std::string &out);
