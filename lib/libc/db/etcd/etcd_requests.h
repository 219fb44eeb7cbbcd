// SPDX-License-Identifier: MIT
// The requests of etcd's v3 gateway that this engine sends, as JSON, and
// the records its answers hold.  Keys and values travel in base64;
// 64-bit numbers travel as decimal strings.
#pragma once

#include "etcd_client.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Bytes a request spends beside its keys and values, as the cluster counts
// them against its request limit; a little more than it is.
constexpr size_t request_overhead = 64;
constexpr size_t operation_overhead = 16;

struct EtcdRecord {
	std::string key, value;
	int64_t create_revision = 0, mod_revision = 0, version = 0;
};

// The keys from key up to range_end (just key when range_end is empty),
// at most limit of them when limit is not 0, as of revision when it is
// not 0.
Json range_request(std::string_view key, std::string_view range_end = {}, int64_t limit = 0,
	int64_t revision = 0);
Json put_request(std::string_view key, std::string_view value);
Json delete_request(std::string_view key, std::string_view range_end = {});

// Operations of a transaction.
Json range_operation(std::string_view key);
Json put_operation(std::string_view key, std::string_view value);
Json delete_operation(std::string_view key, std::string_view range_end = {});

// Conditions of a transaction: the key was created at, or last changed
// at, revision (0: the key does not exist).
Json created_at(std::string_view key, int64_t revision);
Json changed_at(std::string_view key, int64_t revision);

Json txn_request(Json compare, Json success, Json failure);

// The records of a range answer (or of a transaction's range response),
// appended to out.  Returns 0, or EIO when the answer is malformed.
int records_of(const Json &range_answer, std::vector<EtcdRecord> &out);

// The records of the range response at index of a transaction's answer.
int records_of_response(const Json &txn_answer, size_t index, std::vector<EtcdRecord> &out);

// A 64-bit count in an answer; 0 when it is absent, as etcd leaves out
// zero values.
int64_t count_of(const Json &answer, const char *field);
bool flag_of(const Json &answer, const char *field);
