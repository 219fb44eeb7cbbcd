// SPDX-License-Identifier: MIT
// The records of the store benchmarks.  Record i has a 16-byte key, the
// hex digits of a bijective mix of i, so that records with neighbouring
// numbers lie far apart in key order and no two records share a key.
#pragma once

#include <ndbm.h>

#include <cstddef>
#include <cstdint>
#include <string>

constexpr std::size_t key_size = 16;

// A database of n records holds records [0, n).  Records from
// missing_base on are never stored; inserts take records from fresh_base
// on and are deleted again, so every database keeps its n records.
constexpr std::uint64_t missing_base = std::uint64_t{1} << 40;
constexpr std::uint64_t fresh_base = std::uint64_t{1} << 41;

// A bijection of the 64-bit integers that scatters neighbours.
std::uint64_t mix(std::uint64_t x) noexcept;

struct Key {
	char bytes[key_size];

	datum as_datum() noexcept { return datum{bytes, key_size}; }
};

Key key_of(std::uint64_t record) noexcept;

// Reads every byte of data a fetch returned, as the caller that asked for
// them would: a store that hands out bytes in place of its file pays
// here for bringing their pages into the process.
void read_bytes(const void *data, std::size_t size) noexcept;

// The key of the record whose mixed number is mixed.
Key key_of_mixed(std::uint64_t mixed) noexcept;

// Data of a fixed size whose first bytes carry a version number, so that
// each replace writes bytes that differ from those stored.
class RecordData {
public:
	explicit RecordData(std::size_t size);

	datum version(std::uint64_t v) noexcept;

private:
	std::string bytes_;
};

// Record numbers drawn evenly from [0, n), the same sequence for the
// same seed.
class RecordPicker {
public:
	RecordPicker(std::uint64_t n, std::uint64_t seed) noexcept : n_(n), state_(seed) {}

	std::uint64_t next() noexcept;

private:
	std::uint64_t n_;
	std::uint64_t state_;
};
