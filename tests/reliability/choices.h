// SPDX-License-Identifier: MIT
// Where a test's decisions come from: a seeded generator for the random
// tests, or the bytes of a fuzzer's input.  The same seed or the same bytes
// always make the same decisions, on every compiler and library.
#pragma once

#include <cstddef>
#include <cstdint>

class Choices {
public:
	virtual ~Choices() = default;
	// A number in [0, n); 0 when n is 0.
	virtual uint64_t below(uint64_t n) = 0;
	// False once a fuzzer's input is used up; a generator never runs out.
	virtual bool more() const { return true; }

	bool one_in(uint64_t n) { return below(n) == 0; }
	uint64_t between(uint64_t low, uint64_t high) { return low + below(high - low + 1); }
};

// splitmix64: small, fast, and the same everywhere.
class RandomChoices : public Choices {
public:
	explicit RandomChoices(uint64_t seed) : state_(seed) {}
	uint64_t next()
	{
		uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
		z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
		z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
		return z ^ (z >> 31);
	}
	uint64_t below(uint64_t n) override { return n == 0 ? 0 : next() % n; }

private:
	uint64_t state_;
};

// Reads decisions from a fuzzer's bytes, as few bytes as each one needs.
class ByteChoices : public Choices {
public:
	ByteChoices(const uint8_t *data, size_t size) : data_(data), size_(size) {}
	uint64_t below(uint64_t n) override
	{
		if (n <= 1)
			return 0;
		uint64_t value = 0;
		for (uint64_t range = n - 1; range != 0 && pos_ < size_; range >>= 8)
			value = (value << 8) | data_[pos_++];
		return value % n;
	}
	bool more() const override { return pos_ < size_; }

private:
	const uint8_t *data_;
	size_t size_;
	size_t pos_ = 0;
};

// A seed for the i-th round or worker of a run that has the given seed.
inline uint64_t derive_seed(uint64_t seed, uint64_t i)
{
	RandomChoices mix(seed ^ (i * 0xd1b54a32d192ed03ull));
	return mix.next();
}
