// SPDX-License-Identifier: MIT
// Where a prefix's records and its marker live in the cluster's key
// space.  A prefix holds no NUL byte, so the first NUL of a cluster key
// ends the prefix it belongs to and two prefixes never share a key:
//   PREFIX \0 'm'        the marker: the prefix exists
//   PREFIX \0 'r' KEY    the record under KEY
// The records of a prefix are the keys from PREFIX\0r up to PREFIX\0s,
// in the byte order of their record keys.
#pragma once

#include <string>
#include <string_view>

class EtcdKeys {
public:
	explicit EtcdKeys(std::string prefix);

	std::string record(std::string_view key) const;
	// The record key of cluster key, which must be one of record()'s.
	std::string_view record_key_of(std::string_view cluster_key) const;
	// The first cluster key after the record of key.
	std::string after(std::string_view key) const;

	const std::string &marker() const { return marker_; }
	const std::string &first() const { return first_; }
	const std::string &end() const { return end_; }

private:
	std::string marker_, first_, end_;
};
