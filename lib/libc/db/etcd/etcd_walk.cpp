// SPDX-License-Identifier: MIT
// The walk (the seq slot), in key order.  A step hands out the next
// record read ahead; when none is left it reads the records after the
// cursor's key from the cluster in batches of the kit's read-ahead sizes.
// A store or delete through the handle drops what was read ahead, so the
// walk sees its own changes after the cursor and skips or repeats no key.
// Inside a group the records read are seen through the group's own
// writes.
#include "etcd_handle.h"

#include <cassert>

namespace {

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
		Json request = range_request(start, e.keys.end(), static_cast<int64_t>(w.limit));
		if (int err = e.client.call("/v3/kv/range", request, Effect::read, reply))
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
		w.limit = next_walk_batch(w.limit, found.size(), bytes);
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
	int err = etcd_unusable(e);
	if (err == 0)
		err = check_seq_flags(flags);
	if (err != 0)
		return fail_call(e, err);
	return guarded_call(e, [&] {
		EtcdWalk &w = e.walk;
		assert(w.next <= w.ahead.size());
		bool from_start = flags == DB_SEQ_FIRST || !w.walking;
		if (from_start || w.next == w.ahead.size()) {
			if (from_start)
				w.limit = walk_first_batch;
			if (int err = read_ahead(e, from_start))
				return fail_call(e, err);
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
