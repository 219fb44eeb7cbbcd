// SPDX-License-Identifier: MIT
// The name of an etcd database: the members to reach and the prefix its
// records live under.
#pragma once

#include <string>
#include <vector>

struct EtcdMember {
	std::string host;  // a host name or address, without brackets
	std::string port;  // decimal, 1 to 65535
};

struct EtcdName {
	std::vector<EtcdMember> members;
	std::string prefix;  // any bytes but NUL, never empty
};

// Reads name, of the form etcd://HOST:PORT[,HOST:PORT...]/PREFIX, where
// HOST may be an IPv6 address in brackets.  Returns 0, or EINVAL when the
// name has no such form.
int parse_etcd_name(const char *name, EtcdName &out);
