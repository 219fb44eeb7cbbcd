// SPDX-License-Identifier: MIT
#include "calls.h"

#include <cstring>
#include <stdexcept>

namespace powercut {

// Turns call records into bytes and back, and tells each kind's name and whether its return
// promises durability. A record is one kind byte followed by its effects, each an op byte and then
// key and data behind their lengths. Lengths are in the machine's own byte order, so writer and
// reader have to share it.
const char *name_of(CallKind kind)
{
	switch (kind) {
	case CallKind::open_create:
		return "open with O_CREAT";
	case CallKind::open:
		return "open";
	case CallKind::open_truncate:
		return "open with O_TRUNC";
	case CallKind::close:
		return "close";
	case CallKind::store:
		return "store";
	case CallKind::remove:
		return "delete";
	case CallKind::group:
		return "group";
	case CallKind::failed_group:
		return "failed group";
	case CallKind::sync:
		return "sync";
	case CallKind::compact:
		return "compact";
	}
	return "?";
}

bool durable_on_return(CallKind kind)
{
	// A kind decoded from a byte is cast unchecked, so a value outside the enumeration ends at the
	// final return and counts as not durable.
	switch (kind) {
	case CallKind::open_create:
	case CallKind::open_truncate:
	case CallKind::close:
	case CallKind::group:
	case CallKind::sync:
		return true;
	case CallKind::open:
	case CallKind::store:
	case CallKind::remove:
	case CallKind::failed_group:
	case CallKind::compact:
		return false;
	}
	return false;
}

namespace {

void put_size(std::string &out, uint64_t n)
{
	out.append(reinterpret_cast<const char *>(&n), sizeof n);
}

class Reader {
public:
	explicit Reader(std::string_view bytes) : bytes_(bytes) {}
	std::string_view take(uint64_t n)
	{
		// Compared with what is left, not added to a position, so a huge length cannot overflow.
		if (n > bytes_.size())
			throw std::runtime_error("a call record cut short");
		std::string_view part = bytes_.substr(0, n);
		bytes_.remove_prefix(n);
		return part;
	}
	uint64_t size()
	{
		uint64_t n;
		// Copied because the length may lie at an unaligned address.
		std::memcpy(&n, take(sizeof n).data(), sizeof n);
		return n;
	}
	uint8_t byte() { return static_cast<uint8_t>(take(1)[0]); }
	bool done() const { return bytes_.empty(); }

private:
	std::string_view bytes_;
};

}  // namespace

std::string encode(const CallRecord &call)
{
	std::string out(1, static_cast<char>(call.kind));
	for (const Effect &e : call.effects) {
		// A put of key "ab" with data "xyz" adds 1 + 8 + 2 + 8 + 3 = 22 bytes.
		out += static_cast<char>(e.op);
		put_size(out, e.key.size());
		out += e.key;
		put_size(out, e.data.size());
		out += e.data;
	}
	return out;
}

CallRecord decode(std::string_view bytes)
{
	Reader in(bytes);
	CallRecord call{static_cast<CallKind>(in.byte()), {}};
	// No effect count is stored: the record ends where the bytes do, and a partial effect throws.
	while (!in.done()) {
		Effect e{static_cast<Effect::Op>(in.byte()), {}, {}};
		e.key = in.take(in.size());
		e.data = in.take(in.size());
		call.effects.push_back(std::move(e));
	}
	return call;
}

}  // namespace powercut
