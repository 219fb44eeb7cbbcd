// SPDX-License-Identifier: MIT
#include "dump_format.h"

#include "escape.h"

// Writes records as dump lines and parses them back. Both directions rely on the escaped text
// holding no raw tab, newline or carriage return, so the one raw tab in a line is the separator.
const char dump_header[] = "# dbmtool dump 1: a record a line, KEY<tab>DATA, escaped; see dbmtool(1)\n";

void append_record_line(std::string &out, std::string_view key, std::string_view data)
{
	// out may already hold earlier lines, so the test for '#' looks where this key begins, not at
	// the start of out.
	size_t key_start = out.size();
	append_escaped(out, key);
	if (out.size() > key_start && out[key_start] == '#')
		out.replace(key_start, 1, "\\x23");
	out += '\t';
	append_escaped(out, data);
	out += '\n';
}

bool parse_record_line(std::string_view line, Record &record)
{
	if (line.empty() || line[0] == '#')
		return false;
	if (size_t cr = line.find('\r'); cr != std::string_view::npos)
		throw DumpSyntaxError{cr + 1 == line.size()
			? "the line ends in CR LF; a dump has LF line ends and writes a carriage return as \\r"
			: "a raw carriage return; a dump writes it as \\r"};
	size_t tab = line.find('\t');
	if (tab == std::string_view::npos)
		throw DumpSyntaxError{"no tab between key and data"};
	std::string_view data = line.substr(tab + 1);
	if (data.find('\t') != std::string_view::npos)
		throw DumpSyntaxError{"more than one tab"};
	// The key is overwritten before the data is checked, so record may be half changed when this
	// throws.
	if (!unescape(line.substr(0, tab), record.key) || !unescape(data, record.data))
		throw DumpSyntaxError{"bad backslash escape"};
	return true;
}
