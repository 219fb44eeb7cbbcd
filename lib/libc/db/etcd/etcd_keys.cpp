// SPDX-License-Identifier: MIT
#include "etcd_keys.h"

EtcdKeys::EtcdKeys(std::string prefix)
{
	// Added as a char: the literal "\0" would append nothing.
	prefix += '\0';
	marker_ = prefix + 'm';
	first_ = prefix + 'r';
	end_ = prefix + 's';
}

std::string EtcdKeys::record(std::string_view key) const
{
	std::string out;
	out.reserve(first_.size() + key.size());
	out += first_;
	out += key;
	return out;
}

std::string_view EtcdKeys::record_key_of(std::string_view cluster_key) const
{
	return cluster_key.substr(first_.size());
}

std::string EtcdKeys::after(std::string_view key) const
{
	std::string out = record(key);
	// A key plus a NUL byte is its immediate successor in byte order: "ab\0" sorts before
	// "ab\x01".
	out += '\0';
	return out;
}
