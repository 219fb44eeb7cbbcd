// SPDX-License-Identifier: MIT
#include "records.h"

#include <algorithm>
#include <cstring>

// Each xor-shift and each multiplication by an odd constant can be undone, so distinct inputs keep
// distinct results; 0 maps to 0.
std::uint64_t mix(std::uint64_t x) noexcept
{
	x ^= x >> 30;
	x *= 0xbf58476d1ce4e5b9;
	x ^= x >> 27;
	x *= 0x94d049bb133111eb;
	x ^= x >> 31;
	return x;
}

Key key_of_mixed(std::uint64_t mixed) noexcept
{
	static const char digits[] = "0123456789abcdef";
	Key key;
	// Fills from the last digit back, leading zeros included, so keys sort as their mixed numbers
	// do: 0x1f gives fourteen zeros, then 1f.
	for (std::size_t i = key_size; i-- > 0; mixed >>= 4)
		key.bytes[i] = digits[mixed & 0xf];
	return key;
}

Key key_of(std::uint64_t record) noexcept
{
	return key_of_mixed(mix(record));
}

void read_bytes(const void *data, std::size_t size) noexcept
{
	const auto *bytes = static_cast<const unsigned char *>(data);
	std::uint64_t sum = 0;
	std::size_t i = 0;
	for (std::uint64_t word; i + sizeof word <= size; i += sizeof word) {
		std::memcpy(&word, bytes + i, sizeof word);
		sum += word;
	}
	for (; i < size; i++)
		sum += bytes[i];
	// Uses sum, so that the compiler cannot drop the reads above.
	asm volatile("" : : "r"(sum));
}

RecordData::RecordData(std::size_t size) : bytes_(size, 'd') {}

// The datum points into bytes_, so the next call overwrites it; data shorter than 8 bytes holds
// only part of v.
datum RecordData::version(std::uint64_t v) noexcept
{
	std::memcpy(bytes_.data(), &v, std::min(sizeof v, bytes_.size()));
	return datum{bytes_.data(), bytes_.size()};
}

std::uint64_t RecordPicker::next() noexcept
{
	state_ += 0x9e3779b97f4a7c15;
	return mix(state_) % n_;
}
