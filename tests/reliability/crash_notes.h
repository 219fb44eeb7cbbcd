// SPDX-License-Identifier: MIT
// What a writer about to be killed tells its parent: one fixed-size note
// per write(2), so that a kill never leaves half a note in the pipe.
#pragma once

#include <climits>
#include <cstdint>
#include <string>

struct CrashNote {
	enum Kind : uint8_t { opened, intent, done, group_begin, group_done, failed };
	enum Op : uint8_t { insert, replace, remove };
	Kind kind;
	Op op;
	uint8_t key_size;
	char key[32];
	int32_t status;  // of the call a done note acknowledges; errno of a failed one
	uint32_t data_size;
	uint64_t data_tag;  // the data is tagged_bytes(data_tag, data_size)
};
static_assert(sizeof(CrashNote) <= PIPE_BUF, "a note must reach the pipe in one piece");

// Stores and deletes at random on file, telling fd each call before it
// makes it and each one acknowledged, until it is killed.
[[noreturn]] void run_crash_writer(const std::string &file, uint64_t seed, int fd);
