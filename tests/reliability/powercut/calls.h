// SPDX-License-Identifier: MIT
// The calls a workload makes, as its marks tell them to the replayer:
// what kind each is, what it did to the records, and which kinds the
// library promises durable once they return.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace powercut {

enum class CallKind : uint8_t {
	open_create,    // dbm_open with O_CREAT on a missing database
	open,           // dbm_open with O_RDWR or O_RDONLY of an existing database
	open_truncate,  // dbm_open with O_TRUNC
	close,
	store,
	remove,
	group,         // db_begin, stores and deletes, db_commit that returned 0
	failed_group,  // the same, where a call failed and db_commit returned -1
	sync,          // the handle's sync slot
	compact,       // db_compact, which changes no record
};

const char *name_of(CallKind kind);

// Whether everything acknowledged before a call of kind, and the call
// itself, survives a power cut once the call has returned; what ndbm(3)
// promises.
bool durable_on_return(CallKind kind);

// A change a call made to the records.
struct Effect {
	enum Op : uint8_t { put, erase, clear, create };
	Op op;
	std::string key, data;
};

struct CallRecord {
	CallKind kind;
	std::vector<Effect> effects;
};

std::string encode(const CallRecord &call);
// Throws std::runtime_error on bytes encode did not make.
CallRecord decode(std::string_view bytes);

}  // namespace powercut
