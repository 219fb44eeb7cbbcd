// SPDX-License-Identifier: MIT
// Keys and data of the shapes that stress a store: empty ones, single
// bytes, NUL and 0xff bytes, keys that are prefixes of others, records
// that fill a page or many.
#pragma once

#include "choices.h"

#include <string>

// A key from a small space, so that stores, fetches and deletes meet the
// same keys often; now and then a large one.
std::string random_key(Choices &choices);

// Data of a length from empty to about a megabyte, mostly short.
std::string random_data(Choices &choices);

// Bytes of the given length that depend on tag, for data a parent and a
// child process can both make from a short description.
std::string tagged_bytes(uint64_t tag, size_t length);
