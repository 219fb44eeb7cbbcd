// SPDX-License-Identifier: MIT
// The keys of a range, and what a reverse walk keeps (see key_walk.h).
#include "key_walk.h"

#include "output.h"

#include <deque>

KeyWalk::KeyWalk(const Invocation &invocation) : limit_(invocation.limit), reverse_(invocation.reverse)
{
	if (invocation.prefix)
		prefix_ = operand_bytes(invocation, *invocation.prefix);
	if (invocation.from)
		from_ = operand_bytes(invocation, *invocation.from);
	if (invocation.before)
		before_ = operand_bytes(invocation, *invocation.before);
}

bool KeyWalk::holds(std::string_view key) const
{
	return key.starts_with(prefix_) && (!from_ || key >= *from_) && !is_past(key);
}

// Keys come in byte order, so the walk ends at the first key past the
// range.
bool KeyWalk::is_past(std::string_view key) const
{
	return (before_ && key >= *before_) || (key > prefix_ && !key.starts_with(prefix_));
}

std::string_view KeyWalk::start() const
{
	return from_ && *from_ > prefix_ ? std::string_view(*from_) : std::string_view(prefix_);
}

std::vector<std::string> KeyWalk::last_keys(Database &db) const
{
	std::deque<std::string> kept;
	uint64_t bytes = 0;
	// What a kept key costs besides its bytes: the string and its place.
	constexpr uint64_t key_overhead = sizeof(std::string);
	db.for_each_key_from(start(), [&](std::string_view key) {
		if (is_past(key) || limit_ == uint64_t{0})
			return false;
		if (!holds(key))
			return true;
		kept.emplace_back(key);
		bytes += key.size() + key_overhead;
		if (limit_ && kept.size() > *limit_) {
			bytes -= kept.front().size() + key_overhead;
			kept.pop_front();
		}
		if (bytes > most_reverse_bytes)
			fail(exit_failure, db.name(),
				"--reverse keeps the keys it walks in memory, and these pass 256 MiB; narrow the "
				"range, or give --limit");
		return true;
	});
	return std::vector<std::string>(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
}
