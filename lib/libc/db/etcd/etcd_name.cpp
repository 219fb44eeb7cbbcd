// SPDX-License-Identifier: MIT
#include "etcd_name.h"

#include <cerrno>
#include <cstring>

namespace {

const char scheme[] = "etcd://";

bool valid_port(const std::string &port)
{
	// The five-character limit keeps std::stoul below from overflowing; refusing a leading zero
	// also rules out port 0.
	if (port.empty() || port.size() > 5 || port[0] == '0')
		return false;
	for (char c : port)
		if (c < '0' || c > '9')
			return false;
	return std::stoul(port) <= 65535;
}

// Reads one HOST:PORT; returns false when it has no such form.
bool parse_member(const std::string &text, EtcdMember &out)
{
	size_t colon;
	if (!text.empty() && text[0] == '[') {
		size_t close = text.find(']');
		if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
			return false;
		// For "[::1]:2379", close is 4, so the host is "::1" and the port starts after index 5.
		out.host = text.substr(1, close - 1);
		colon = close + 1;
	} else {
		colon = text.rfind(':');
		// A second colon means an IPv6 address without brackets, whose port could not be told
		// apart.
		if (colon == std::string::npos || text.find(':') != colon)
			return false;
		out.host = text.substr(0, colon);
	}
	out.port = text.substr(colon + 1);
	return !out.host.empty() && valid_port(out.port);
}

}  // namespace

int parse_etcd_name(const char *name, EtcdName &out)
{
	if (std::strncmp(name, scheme, sizeof scheme - 1) != 0)
		return EINVAL;
	std::string rest(name + sizeof scheme - 1);
	size_t slash = rest.find('/');
	if (slash == std::string::npos || slash + 1 == rest.size())
		return EINVAL;
	out.prefix = rest.substr(slash + 1);
	out.members.clear();
	std::string list = rest.substr(0, slash);
	for (size_t start = 0;;) {
		size_t comma = list.find(',', start);
		EtcdMember member;
		// Without a comma, the npos-based length is clamped by substr; an empty entry, as after a
		// trailing comma, fails for want of a colon.
		if (!parse_member(list.substr(start, comma - start), member))
			return EINVAL;
		out.members.push_back(member);
		if (comma == std::string::npos)
			return 0;
		start = comma + 1;
	}
}
