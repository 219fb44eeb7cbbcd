// SPDX-License-Identifier: MIT
#include "history_check.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <unordered_set>

namespace {

// Judges recorded calls in two independent ways. check_linearizable() splits the calls by key,
// turns them into entries sorted by start, and has a depth-first search with a memo look for an
// order that explains the results. check_revisions() does not search: it counts the puts and
// deletes in the event history and compares them with what the calls reported.
// decide_unknown_stores() can run before either, using the events to make timed-out stores
// definite or drop them. Both checks return the first problem as text.
constexpr int64_t never = std::numeric_limits<int64_t>::max();

using State = std::optional<std::string>;

// One call as the search places it.
struct Entry {
	const Call *call;
	int64_t start, end;  // end is never for a call that may take effect late
	bool optional;       // may be left out: its effect is unknown
};

std::string describe(const Call &c)
{
	// Indexed by the value of op, so the names must keep the order of Op's enumerators.
	static const char *const names[] = {"fetch", "replace", "insert", "delete"};
	std::string out = std::string(names[static_cast<int>(c.op)]) + " " + c.key;
	if (c.op == Op::fetch)
		out += c.found ? " found " + c.value : " found nothing";
	else if (c.op != Op::remove)
		out += " " + c.value;
	out += c.unknown ? " (timed out)" : " -> " + std::to_string(c.status);
	if (!c.group.empty())
		out += " in group " + c.group;
	return out + " [" + std::to_string(c.start) + ", " + std::to_string(c.end) + "]";
}

// Whether the call may run on state, and what state it leaves.
bool run(const Entry &e, State &state)
{
	const Call &c = *e.call;
	if (e.optional) {  // a timed-out insert, delete or replace that took effect
		if (c.op == Op::remove)
			state.reset();
		else if (c.op == Op::replace || !state)
			state = c.value;
		// A timed-out insert that met a record leaves it alone and still fits, as there is no
		// result for the state to contradict.
		return true;
	}
	switch (c.op) {
	case Op::fetch:
		return c.found ? state == c.value : !state;
	case Op::replace:
		state = c.value;
		return true;
	case Op::insert:
		// Status 1 is a refusal, which needs a record to be there and leaves it unchanged; an
		// insert that succeeded needs the key to be absent.
		if (c.status == 1)
			return state.has_value();
		if (state)
			return false;
		state = c.value;
		return true;
	case Op::remove:
		if (c.status == 1)
			return !state;
		if (!state)
			return false;
		state.reset();
		return true;
	}
	return false;
}

// Searches the orders of one key's entries. An instance serves one run_search(): seen_ is not
// cleared, so a second run would meet its own starting pair and return 0 if any entry is required.
class Search {
public:
	Search(std::vector<Entry> entries, size_t most_states)
	    : entries_(std::move(entries)), placed_(entries_.size(), false), most_states_(most_states)
	{
		for (const Entry &e : entries_)
			required_ += !e.optional;
	}

	// 1 when linearizable, 0 when not, -1 when the search gave up.
	int run_search()
	{
		State state;
		int found = place(0, state);
		return found;
	}
	size_t states() const { return seen_.size(); }

private:
	std::string memo_key(const State &state) const
	{
		// One bit per entry: with 10 entries the set takes 2 bytes, and entry 9 is bit 1 of byte
		// 1.
		std::string key((placed_.size() + 7) / 8, '\0');
		for (size_t i = 0; i < placed_.size(); i++)
			if (placed_[i])
				key[i / 8] = static_cast<char>(key[i / 8] | (1 << (i % 8)));
		// The tag keeps an absent record apart from a stored empty string or a stored "-".
		key += state ? "v" + *state : std::string("-");
		return key;
	}

	// Extends the current order by one entry and recurses. placed_ is shared by all levels and
	// restored after each try, while the register's state is copied per level.
	int place(size_t placed_required, const State &state)
	{
		if (placed_required == required_)
			return 1;
		// A pair seen before has already failed: success and giving up both end the whole search,
		// and the placed set grows with each level, so the pair cannot still be in progress
		// further up.
		if (!seen_.insert(memo_key(state)).second)
			return 0;
		if (seen_.size() > most_states_)
			return -1;
		// The next entry must start before the earliest end among the required entries still
		// unplaced, or that one would come too late. With [0, 10], [5, 20] and [10, 30] unplaced,
		// first_end is 10 and just the first two may come next.
		int64_t first_end = never;
		for (size_t i = 0; i < entries_.size(); i++)
			if (!placed_[i] && !entries_[i].optional)
				first_end = std::min(first_end, entries_[i].end);
		// Stopping at the first late start relies on entries_ being sorted by start.
		for (size_t i = 0; i < entries_.size() && entries_[i].start < first_end; i++) {
			if (placed_[i])
				continue;
			State next = state;
			if (!run(entries_[i], next))
				continue;
			placed_[i] = true;
			int found = place(placed_required + !entries_[i].optional, next);
			placed_[i] = false;
			if (found != 0)
				return found;
		}
		return 0;
	}

	// Must stay declared before placed_, whose initializer takes its size from entries_.
	std::vector<Entry> entries_;
	std::vector<bool> placed_;
	size_t required_ = 0;
	size_t most_states_;
	std::unordered_set<std::string> seen_;
};

std::vector<Entry> entries_of(const std::vector<const Call *> &calls)
{
	std::vector<Entry> out;
	for (const Call *c : calls) {
		if (c->status < 0 && !c->unknown)
			continue;  // a failure took no effect
		if (c->unknown && c->op == Op::fetch)
			continue;  // a read that failed says nothing
		out.push_back({c, c->start, c->unknown ? never : c->end, c->unknown});
	}
	std::sort(out.begin(), out.end(), [](const Entry &a, const Entry &b) { return a.start < b.start; });
	return out;
}

}  // namespace

std::string check_linearizable(const std::vector<Call> &calls, CheckFigures *figures, size_t most_states)
{
	std::map<std::string, std::vector<const Call *>> by_key;
	for (const Call &c : calls)
		by_key[c.key].push_back(&c);
	for (const auto &[key, list] : by_key) {
		std::vector<Entry> entries = entries_of(list);
		// Search gets a copy, because the entries are still needed for the report below.
		Search search(entries, most_states);
		int found = search.run_search();
		// Adds to the figures, so the caller starts them at zero. Keys after the first bad one are
		// not counted.
		if (figures != nullptr) {
			figures->calls += entries.size();
			figures->states += search.states();
		}
		if (found == 1)
			continue;
		std::string out = found < 0
			? "the search of key " + key + " gave up after " + std::to_string(search.states()) + " states"
			: "the calls on key " + key + " are not linearizable:";
		size_t shown = 0;
		for (const Entry &e : entries)
			if (shown++ < 40)
				out += "\n  " + describe(*e.call);
		return out;
	}
	return "";
}

std::vector<Call> decide_unknown_stores(std::vector<Call> calls, const std::vector<Event> &events)
{
	std::set<std::pair<std::string, std::string>> stored;
	for (const Event &e : events)
		if (e.put)
			stored.insert({e.key, e.value});
	std::vector<Call> out;
	for (Call &c : calls) {
		// Timed-out deletes stay unknown: the match is by key and value, and a delete stores no
		// value.
		if (c.unknown && (c.op == Op::replace || c.op == Op::insert)) {
			if (stored.count({c.key, c.value}) == 0)
				continue;
			c.unknown = false;
			c.status = 0;
			// The store did happen but perhaps after its call returned, so it becomes required
			// with no upper bound on its moment.
			c.end = never;
		}
		out.push_back(std::move(c));
	}
	return out;
}

std::string check_revisions(const std::vector<Call> &calls, const std::vector<Event> &events)
{
	std::map<std::pair<std::string, std::string>, std::vector<const Event *>> puts;
	std::map<std::string, size_t> deletes;
	std::map<int64_t, size_t> changes_at;
	for (const Event &e : events) {
		changes_at[e.revision]++;
		if (e.put)
			puts[{e.key, e.value}].push_back(&e);
		else
			deletes[e.key]++;
	}
	std::map<std::string, std::pair<size_t, size_t>> delete_calls;  // key: acknowledged, unknown
	std::map<std::string, std::set<int64_t>> group_revisions;
	std::map<std::string, size_t> group_writes;
	std::set<std::pair<std::string, std::string>> accounted;
	for (const Call &c : calls) {
		if (c.op == Op::fetch)
			continue;
		if (c.op == Op::remove) {
			// Makes an entry even for a refused delete, so the key passes the "by no call" check
			// and is then held to a range of 0 to 0.
			auto &[acknowledged, unknown] = delete_calls[c.key];
			acknowledged += !c.unknown && c.status == 0;
			unknown += c.unknown;
			if (!c.group.empty() && (c.unknown || c.status == 0))
				group_writes[c.group]++;
			continue;
		}
		auto it = puts.find({c.key, c.value});
		size_t applied = it == puts.end() ? 0 : it->second.size();
		accounted.insert({c.key, c.value});
		if (applied > 1)
			return "applied " + std::to_string(applied) + " times: " + describe(c);
		bool acknowledged = !c.unknown && c.status == 0;
		if (acknowledged && applied == 0)
			return "acknowledged but not in the cluster's history: " + describe(c);
		if (!acknowledged && !c.unknown && applied != 0)
			return "applied though reported as not: " + describe(c);
		// A put that creates its record has equal revisions; one at revision 3 with
		// create_revision 2 overwrote a record.
		if (applied == 1 && c.op == Op::insert && it->second[0]->create_revision != it->second[0]->revision)
			return "an insert that did not create its record: " + describe(c);
		if (applied == 1 && !c.group.empty()) {
			group_revisions[c.group].insert(it->second[0]->revision);
			group_writes[c.group]++;
		}
	}
	for (const auto &[key_value, list] : puts)
		if (accounted.count(key_value) == 0)
			return "a record no call stored: " + key_value.first + " " + key_value.second;
	for (const auto &[key, count] : deletes)
		if (delete_calls.count(key) == 0)
			return "key " + key + " was deleted " + std::to_string(count) + " times, by no call";
	for (const auto &[key, counts] : delete_calls) {
		size_t happened = deletes.count(key) ? deletes.at(key) : 0;
		// Each timed-out delete may or may not have happened: 1 acknowledged and 1 unknown allow 1
		// or 2 deletes.
		if (happened < counts.first || happened > counts.first + counts.second)
			return "key " + key + " was deleted " + std::to_string(happened) + " times by " +
				std::to_string(counts.first) + " acknowledged and " + std::to_string(counts.second) +
				" timed-out deletes";
	}
	for (const auto &[group, revisions] : group_revisions) {
		if (revisions.size() != 1)
			return "group " + group + " applied at " + std::to_string(revisions.size()) + " revisions";
		// With the group at one revision, equal counts mean nothing else changed there: two stores
		// at revision 5 need changes_at[5] to be 2.
		if (changes_at[*revisions.begin()] != group_writes[group])
			return "group " + group + "'s revision holds other changes, or misses some";
	}
	return "";
}
