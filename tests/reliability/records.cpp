#include "records.h"

#include <algorithm>
#include <cstring>

namespace {

const char alphabet[] = {'\0', 'a', 'b', '\xff'};

std::string large(Choices &choices, size_t length)
{
	std::string bytes(length, 'L');
	bytes.back() = alphabet[choices.below(sizeof alphabet)];
	return bytes;
}

}  // namespace

std::string random_key(Choices &choices)
{
	switch (choices.below(40)) {
	case 0:
		return large(choices, 2000 + 1000 * choices.below(3));
	case 1:
		return large(choices, 30000);
	default: {
		std::string key(choices.below(5), '\0');
		for (char &c : key)
			c = alphabet[choices.below(sizeof alphabet)];
		return key;
	}
	}
}

std::string random_data(Choices &choices)
{
	uint64_t tag = choices.below(256);
	switch (choices.below(64)) {
	case 0:
		return tagged_bytes(tag, 1 << 20);
	case 1:
	case 2:
	case 3:
		return tagged_bytes(tag, 4000 + choices.below(70000));
	case 4:
	case 5:
	case 6:
	case 7:
	case 8:
	case 9:
		return std::string();
	default:
		return tagged_bytes(tag, choices.between(1, 200));
	}
}

std::string tagged_bytes(uint64_t tag, size_t length)
{
	RandomChoices bytes(tag);
	std::string out(length, '\0');
	for (size_t i = 0; i < length; i += sizeof(uint64_t)) {
		uint64_t word = bytes.next();
		std::memcpy(out.data() + i, &word, std::min(sizeof word, length - i));
	}
	return out;
}
