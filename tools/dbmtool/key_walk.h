// SPDX-License-Identifier: MIT
// The keys a command walks: those --prefix, --from and --before let
// through, at most --limit of them, in byte order or, with --reverse,
// from the last back.
//
// A forward walk starts at the range's first key where the engine can
// seek (db_seek) and ends at the first key past the range.  The slots
// have no backward step, so a reverse walk walks the range forward and
// keeps its keys in memory, the last N of them with --limit N, up to
// most_reverse_bytes; then it goes through them from the last, and a
// walk of records fetches each one's data then, passing over a key whose
// record is gone meanwhile.  It costs the forward walk of the whole
// range, the memory of the keys it keeps, and a fetch a record.
#pragma once

#include "command_line.h"
#include "database.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What keys a reverse walk keeps in memory at most, in bytes.
inline constexpr uint64_t most_reverse_bytes = uint64_t{256} << 20;

class KeyWalk {
public:
	explicit KeyWalk(const Invocation &invocation);

	// Calls visit(key) for each key of the walk until it returns false.
	template <class Visit>
	void keys(Database &db, Visit visit) const;
	// Calls visit(key, data) for each record of the walk until it
	// returns false.
	template <class Visit>
	void records(Database &db, Visit visit) const;

private:
	bool holds(std::string_view key) const;
	bool is_past(std::string_view key) const;
	// The first key the range may hold: no key below it does.
	std::string_view start() const;
	// The keys of the range, the last limit_ of them.
	std::vector<std::string> last_keys(Database &db) const;

	std::string prefix_;
	std::optional<std::string> from_, before_;
	std::optional<uint64_t> limit_;
	bool reverse_;
};

template <class Visit>
void KeyWalk::keys(Database &db, Visit visit) const
{
	if (reverse_) {
		std::vector<std::string> kept = last_keys(db);
		for (auto key = kept.rbegin(); key != kept.rend(); ++key)
			if (!visit(std::string_view(*key)))
				return;
		return;
	}
	uint64_t walked = 0;
	db.for_each_key_from(start(), [&](std::string_view key) {
		if (is_past(key) || (limit_ && walked == *limit_))
			return false;
		if (!holds(key))
			return true;
		walked++;
		return visit(key);
	});
}

template <class Visit>
void KeyWalk::records(Database &db, Visit visit) const
{
	std::string key;
	keys(db, [&](std::string_view walked) {
		key.assign(walked);
		std::optional<std::string_view> data = db.fetch(key);
		return !data || visit(std::string_view(key), *data);
	});
}
