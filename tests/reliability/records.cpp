// SPDX-License-Identifier: MIT
#include "records.h"

#include <algorithm>
#include <cstring>

namespace {

// Builds keys and data from a stream of choices, so the same choices give the same records. Short
// keys draw on these four bytes alone, which makes repeats and shared prefixes common.
const char alphabet[] = {'\0', 'a', 'b', '\xff'};

std::string large(Choices &choices, size_t length)
{
	std::string bytes(length, 'L');
	// Large keys of one length differ in this byte alone; length must not be 0.
	bytes.back() = alphabet[choices.below(sizeof alphabet)];
	return bytes;
}

}  // namespace

// The rare shapes come last, where a fuzzer's zero bytes seldom lead.
std::string random_key(Choices &choices)
{
	// Shapes 0 to 37 give keys of 0 to 4 bytes, 341 different ones at most.
	uint64_t shape = choices.below(40);
	if (shape == 38)
		return large(choices, 2000 + 1000 * choices.below(3));
	if (shape == 39)
		return large(choices, 30000);
	std::string key(choices.below(5), '\0');
	for (char &c : key)
		c = alphabet[choices.below(sizeof alphabet)];
	return key;
}

std::string random_data(Choices &choices)
{
	uint64_t tag = choices.below(256);
	uint64_t shape = choices.below(64);
	if (shape < 54)
		return tagged_bytes(tag, choices.between(1, 200));
	if (shape < 60)
		return std::string();
	if (shape < 63)
		return tagged_bytes(tag, 4000 + choices.below(70000));
	return tagged_bytes(tag, 1 << 20);
}

std::string tagged_bytes(uint64_t tag, size_t length)
{
	RandomChoices bytes(tag);
	std::string out(length, '\0');
	for (size_t i = 0; i < length; i += sizeof(uint64_t)) {
		uint64_t word = bytes.next();
		// The last word is cut to fit: a length of 10 copies 8 bytes, then 2.
		std::memcpy(out.data() + i, &word, std::min(sizeof word, length - i));
	}
	return out;
}
