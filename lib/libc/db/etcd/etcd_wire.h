// SPDX-License-Identifier: MIT
// The wire: where a prefix's keys live in the cluster's key space, the
// requests of etcd's v3 JSON gateway this engine sends, and what their
// answers hold.  Keys and values travel in base64 (RFC 4648, padded);
// 64-bit numbers travel as decimal strings.
//
// The key space of a prefix.  A prefix holds no NUL byte, so the first
// NUL of a cluster key ends the prefix it belongs to and two prefixes
// never share a key:
//   PREFIX \0 'm'             the marker: the prefix exists, and which
//                             layout its records have (etcd_open.cpp)
//   PREFIX \0 'r' KEY         the record under KEY, in layout 1
//   PREFIX \0 'g' GEN \0 KEY  the record under KEY of generation GEN (32
//                             hex digits), in layout 2: a staged database
//                             is built in a generation of its own, which
//                             its marker names once published
//   PREFIX \0 'b' GEN         a build of generation GEN under way, or
//                             left by a builder that died: the group
//                             past one transaction that writes it
//                             (etcd_rebuild.cpp)
//   PREFIX \0 'h' ID          the receipt of one writing handle
//                             (etcd_records.cpp)
// The records of a database are the keys from its first() up to its
// end(), in the byte order of their record keys.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using Json = nlohmann::json;

std::string base64_encode(std::string_view bytes);
// Appends the bytes text decodes to out.  Returns false, leaving out as it
// may have grown, when text is no base64.
bool base64_decode(std::string_view text, std::string &out);

class EtcdKeys {
public:
	// The keys of prefix, its records in layout 1.
	explicit EtcdKeys(std::string prefix);
	// From now on the records are generation's, in layout 2 or 3, or
	// those of layout 1.
	void use_generation(std::string_view generation);
	void use_layout1();

	std::string record(std::string_view key) const;
	// The record key of cluster key, which must be one of record()'s.
	std::string_view record_key_of(std::string_view cluster_key) const;
	// The first cluster key after the record of key.
	std::string after(std::string_view key) const;
	std::string receipt(std::string_view id) const;

	const std::string &marker() const { return marker_; }
	const std::string &first() const { return first_; }
	const std::string &end() const { return end_; }
	// The keys of every layout's records, of every generation: [first,
	// end) of layout 1, then of all generations.
	std::string layout1_first() const { return base_ + 'r'; }
	std::string layout1_end() const { return base_ + 's'; }
	std::string generations_first() const { return base_ + 'g'; }
	std::string generations_end() const { return base_ + 'h'; }
	// The build records, and the one of generation.
	std::string builds_first() const { return base_ + 'b'; }
	std::string builds_end() const { return base_ + 'c'; }
	std::string build(std::string_view generation) const;
	// Every key of the prefix: from base() up to space_end().
	const std::string &base() const { return base_; }
	std::string space_end() const;

private:
	std::string base_, marker_, first_, end_;
};

// The value of a build record.
inline constexpr char etcd_build_value[] = "ndbm etcd build";

// Bytes a request spends beside its keys and values, as the cluster counts
// them against its request limit; a little more than it is.
constexpr size_t request_overhead = 64;
constexpr size_t operation_overhead = 16;

struct EtcdRecord {
	std::string key, value;
	int64_t create_revision = 0, mod_revision = 0, version = 0;
};

// The keys from key up to range_end (just key when range_end is empty),
// at most limit of them when limit is not 0, as the cluster held them at
// revision (0: now).
Json range_request(std::string_view key, std::string_view range_end = {}, int64_t limit = 0, int64_t revision = 0);
// How many keys lie from key up to range_end at revision (0: now), as
// "count" of the answer, which holds no key.
Json count_request(std::string_view key, std::string_view range_end, int64_t revision = 0);

// Operations of a transaction.
Json range_operation(std::string_view key);
Json put_operation(std::string_view key, std::string_view value);
Json delete_operation(std::string_view key, std::string_view range_end = {});
Json txn_operation(Json compare, Json success, Json failure);
Json count_operation(std::string_view key, std::string_view range_end);

// Conditions of a transaction: the key was created at, or last changed
// at, revision (0: the key does not exist); the key exists.
Json created_at(std::string_view key, int64_t revision);
Json changed_at(std::string_view key, int64_t revision);
Json exists(std::string_view key);
// The key holds value.
Json holds(std::string_view key, std::string_view value);
// No key from key up to range_end (just key when range_end is empty) has
// changed since revision.
Json unchanged_since(std::string_view key, int64_t revision, std::string_view range_end = {});

Json txn_request(Json compare, Json success, Json failure);

// The body of an authentication request, built in one buffer of its final
// size, so that no copy of the password is left in memory given back.
std::string authenticate_body(std::string_view user, std::string_view password);

// The records of a range answer (or of a transaction's range response),
// appended to out.  Returns 0, or EIO when the answer is malformed.
int records_of(const Json &range_answer, std::vector<EtcdRecord> &out);

// A range answer, decoded straight from the gateway's text
// (etcd_answer.cpp): its records, whether more lie past them, how many
// keys the range holds in all, and the revision it was read at.
struct RangeAnswer {
	std::vector<EtcdRecord> records;
	bool more = false;
	int64_t count = 0;
	int64_t revision = 0;
};
// Returns 0, or EIO when text is no range answer.  As fast as reading
// the text once: no document is built on the way.
int decode_range_answer(std::string_view text, RangeAnswer &out);

// The responses of a transaction's answer, and the one at index: its range
// response's records, or its nested transaction's answer.
int records_of_response(const Json &txn_answer, size_t index, std::vector<EtcdRecord> &out);
const Json *range_of_response(const Json &txn_answer, size_t index);
const Json *txn_of_response(const Json &txn_answer, size_t index);

// The revision an answer's header reports, or 0.
int64_t revision_of(const Json &answer);
// A 64-bit count in an answer; 0 when it is absent, as etcd leaves out
// zero values.
int64_t count_of(const Json &answer, const char *field);
bool flag_of(const Json &answer, const char *field);
