// SPDX-License-Identifier: MIT
// Walks in key order.  A step hands out the next record read ahead; when
// none is left it reads the records after the cursor's key from the
// cluster, a few at first and more as the walk goes on, fewer again when
// they are large.  A store or
// delete through the handle drops what was read ahead, so the walk sees
// its own changes after the cursor and skips or repeats no key.  Inside a
// group the records read are seen through the group's own writes.
#include "etcd_handle.h"

#include <algorithm>

namespace {

constexpr int64_t first_limit = 16;
constexpr int64_t most_records = 256;
// A batch about this large in keys and data makes the next one smaller.
constexpr size_t most_bytes = 256 * 1024;

// How many records the read after one of count records and bytes asks for.
int64_t next_limit(int64_t limit, size_t count, size_t bytes)
{
	if (bytes <= most_bytes)
		return std::min(limit * 2, most_records);
	return std::max<int64_t>(1, static_cast<int64_t>(count * most_bytes / bytes));
}

// Lays the group's writes with record keys in (after, up_to] over the
// records read from the cluster; up_to null means no upper bound.
void overlay_group(const EtcdDb &e, const std::string *after, const std::string *up_to,
	std::vector<std::pair<std::string, std::string>> &ahead)
{
	const auto &writes = e.group.writes;
	if (writes.empty())
		return;
	std::map<std::string, std::string, std::less<>> merged(ahead.begin(), ahead.end());
	auto it = after != nullptr ? writes.upper_bound(*after) : writes.begin();
	for (; it != writes.end() && (up_to == nullptr || it->first <= *up_to); ++it) {
		if (it->second)
			merged[it->first] = *it->second;
		else
			merged.erase(it->first);
	}
	ahead.assign(merged.begin(), merged.end());
}

// Reads the records after the cursor (or from the first) into the walk.
int read_ahead(EtcdDb &e, bool from_start)
{
	EtcdWalk &w = e.walk;
	std::string after = w.cursor;
	bool bounded_below = !from_start;
	for (;;) {
		w.ahead.clear();
		w.next = 0;
		std::string start = bounded_below ? e.keys.after(after) : e.keys.first();
		Json reply;
		if (int err = e.client.call("/v3/kv/range", range_request(start, e.keys.end(), w.limit), reply))
			return err;
		std::vector<EtcdRecord> found;
		if (int err = records_of(reply, found))
			return err;
		w.more = flag_of(reply, "more");
		size_t bytes = 0;
		for (EtcdRecord &r : found) {
			bytes += r.key.size() + r.value.size();
			w.ahead.emplace_back(std::string(e.keys.record_key_of(r.key)), std::move(r.value));
		}
		w.limit = next_limit(w.limit, found.size(), bytes);
		std::string last = w.more && !w.ahead.empty() ? w.ahead.back().first : std::string();
		overlay_group(e, bounded_below ? &after : nullptr, w.more ? &last : nullptr, w.ahead);
		if (!w.ahead.empty() || !w.more)
			return 0;
		// Every record read was deleted by the group: read on past them.
		after = last;
		bounded_below = true;
	}
}

}  // namespace

int etcd_seq(const DB *db, DBT *key, DBT *data, unsigned int flags) noexcept
{
	EtcdDb &e = etcd_self(db);
	if (int err = etcd_unusable(e))
		return etcd_fail(e, err);
	if (flags != DB_SEQ_FIRST && flags != DB_SEQ_NEXT)
		return etcd_fail(e, EINVAL);
	return etcd_guarded(e, [&] {
		EtcdWalk &w = e.walk;
		bool from_start = flags == DB_SEQ_FIRST || !w.walking;
		if (from_start || w.next == w.ahead.size()) {
			if (from_start)
				w.limit = first_limit;
			if (int err = read_ahead(e, from_start))
				return etcd_fail(e, err);
			if (w.ahead.empty()) {
				w.walking = w.walking && !from_start;
				return 1;
			}
		}
		const auto &record = w.ahead[w.next++];
		w.cursor = record.first;
		w.walking = true;
		*key = DBT{const_cast<char *>(record.first.data()), record.first.size()};
		*data = DBT{const_cast<char *>(record.second.data()), record.second.size()};
		return 0;
	});
}

void etcd_walk_forget_read_ahead(EtcdDb &e) noexcept
{
	e.walk.ahead.resize(e.walk.next);
}
