// SPDX-License-Identifier: MIT
// The walk (the seq slot) and db_seek, in key order.  A step hands out
// the next record read ahead; when none is left it reads the records
// after the cursor's key from the cluster in batches, the kit's first
// batch at first, growing fast to a few megabytes.  A walk reads at one
// revision, that of its first batch, made now: a walk of a whole prefix
// is one snapshot, read at the cluster's speed.  A seek places the
// cursor at a key and reads the first batch from that key on, now, as a
// walk's first step reads one from the first key; past the last key the
// cursor stays at the key sought, and a later step reads from there.  A
// store or delete through the handle drops what was read ahead, and the
// walk reads on at the revision of that write, so it sees its own
// changes after the cursor and skips or repeats no key.  Inside a group
// the records read are seen through the group's own writes, at the
// group's revision.  A fetch of the key a step or seek returned, as the
// next record call after it, is answered from the batch: as fresh as the
// key itself.
#include "etcd_handle.h"
#include "etcd_tuning.h"

#include <algorithm>

namespace {

// Where a batch begins: at the first key, after the cursor's key, or at
// it.
enum class From { first_key, after_cursor, at_cursor };

// Whether key lies past the lower bound of a batch from start.
bool past_lower(From start, const std::string &bound, const std::string &key)
{
	switch (start) {
	case From::first_key:
		return true;
	case From::after_cursor:
		return key > bound;
	case From::at_cursor:
		return key >= bound;
	}
	return true;
}

// Lays the group's writes with record keys past the batch's lower bound,
// and up to up_to, over the records read from the cluster; up_to null
// means no upper bound.
void overlay_group(const EtcdDb &e, From start, const std::string &bound, const std::string *up_to,
	std::vector<std::pair<std::string, std::string>> &ahead)
{
	const auto &writes = e.grouped.writes;
	if (writes.empty())
		return;
	std::map<std::string, std::string, std::less<>> merged(ahead.begin(), ahead.end());
	auto it = start == From::first_key ? writes.begin() : writes.lower_bound(bound);
	for (; it != writes.end() && (up_to == nullptr || it->first <= *up_to); ++it) {
		if (!past_lower(start, bound, it->first))
			continue;
		if (it->second)
			merged[it->first] = *it->second;
		else
			merged.erase(it->first);
	}
	ahead.assign(merged.begin(), merged.end());
}

// Where a batch from start begins.
EtcdStart start_of(From start, const std::string &bound)
{
	switch (start) {
	case From::first_key:
		return {};
	case From::after_cursor:
		return {EtcdStart::after, bound};
	case From::at_cursor:
		return {EtcdStart::at, bound};
	}
	return {};
}

// Reads a batch from start into found: at the group's revision inside a
// group, else at the walk's, which the first batch, read now, sets.  A
// walk outside a group whose revision was compacted away reads on now.
int read_batch(EtcdDb &e, From start, const std::string &bound, RangeAnswer &found)
{
	EtcdWalk &w = e.walk;
	bool grouped = e.group.open();
	int64_t revision = grouped ? etcd_read_revision(e) : w.revision;
	int64_t limit = static_cast<int64_t>(w.limit);
	int err = etcd_read_records(e, start_of(start, bound), limit, revision, found);
	if (err == ENODATA && !grouped && revision != 0) {
		revision = 0;
		err = etcd_read_records(e, start_of(start, bound), limit, 0, found);
	}
	if (err == 0 && !grouped && revision == 0)
		w.revision = found.revision;
	return err;
}

// Reads the records from start into the walk.
int read_ahead(EtcdDb &e, From start)
{
	EtcdWalk &w = e.walk;
	std::string bound = w.cursor;
	for (;;) {
		w.ahead.clear();
		w.next = 0;
		RangeAnswer found;
		if (int err = read_batch(e, start, bound, found))
			return err;
		w.more = found.more;
		size_t bytes = 0;
		for (EtcdRecord &r : found.records) {
			bytes += r.key.size() + r.value.size();
			w.ahead.emplace_back(std::string(e.keys.record_key_of(r.key)), std::move(r.value));
		}
		w.limit = etcd_next_batch(w.limit, found.records.size(), bytes);
		std::string last = w.more && !w.ahead.empty() ? w.ahead.back().first : std::string();
		overlay_group(e, start, bound, w.more ? &last : nullptr, w.ahead);
		if (!w.ahead.empty() || !w.more)
			return 0;
		// Every record read was deleted by the group: read on past them.
		bound = last;
		start = From::after_cursor;
	}
}

// Hands out the next record read ahead, which the cursor then stands on.
void hand_out(EtcdDb &e, DBT *key, DBT *data)
{
	EtcdWalk &w = e.walk;
	const auto &record = w.ahead[w.next++];
	w.cursor = record.first;
	w.at_cursor = false;
	w.walking = true;
	w.answers_fetch = true;
	*key = DBT{const_cast<char *>(record.first.data()), record.first.size()};
	*data = DBT{const_cast<char *>(record.second.data()), record.second.size()};
}

}  // namespace

size_t etcd_next_batch(size_t limit, size_t count, size_t bytes) noexcept
{
	size_t grown = limit * etcd_tuning::batch_growth;
	if (count == 0 || bytes == 0)
		return grown;
	return std::max<size_t>(1, std::min(grown, etcd_tuning::batch_bytes * count / bytes));
}

const std::string *etcd_walk_answer(EtcdDb &e, std::string_view key) noexcept
{
	EtcdWalk &w = e.walk;
	bool answers = w.answers_fetch && w.next > 0 && w.ahead[w.next - 1].first == key;
	w.answers_fetch = false;
	return answers ? &w.ahead[w.next - 1].second : nullptr;
}

namespace {

// A step of the walk: from its first key, or on from the cursor.
Outcome step(EtcdDb &e, bool from_start, DBT &key, DBT &data)
{
	EtcdWalk &w = e.walk;
	w.answers_fetch = false;
	if (from_start || w.next == w.ahead.size()) {
		if (from_start) {
			w.limit = walk_first_batch;
			w.at_cursor = false;
			w.revision = 0;
		}
		From start = from_start ? From::first_key : w.at_cursor ? From::at_cursor : From::after_cursor;
		if (int err = read_ahead(e, start))
			return Outcome::failed(err);
		if (w.ahead.empty()) {
			w.walking = w.walking && !from_start;
			return Outcome::none();
		}
	}
	hand_out(e, &key, &data);
	return Outcome::done();
}

}  // namespace

Outcome EtcdDb::first(DBT &key, DBT &data)
{
	return step(*this, true, key, data);
}

Outcome EtcdDb::next(DBT &key, DBT &data)
{
	return step(*this, !walk.walking, key, data);
}

Outcome EtcdDb::seek(std::string_view key, DBT &found_key, DBT &found_data)
{
	EtcdWalk &w = walk;
	w.answers_fetch = false;
	w.limit = walk_first_batch;
	w.revision = 0;
	w.cursor.assign(key);
	w.at_cursor = true;
	w.walking = true;
	if (int err = read_ahead(*this, From::at_cursor))
		return Outcome::failed(err);
	if (w.ahead.empty())
		return Outcome::none();
	hand_out(*this, &found_key, &found_data);
	return Outcome::done();
}
