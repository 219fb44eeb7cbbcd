// SPDX-License-Identifier: MIT
// The engine's own calls on a handle: db_set_wait, db_info and db_check.
// db_compact is not offered: etcd compacts its revision history and
// defragments its files for the whole cluster at once (etcdctl compact,
// etcdctl defrag), which is no call of one prefix's handle.
//
// db_info and db_check read what they read at one revision of the
// cluster, read first with the marker, so that their figures agree with
// each other; they read what the cluster holds, not the open group's
// changes.  db_info counts the records (a count, which reads none of
// them); db_check reads every record, in the walk's batches.
#include "etcd_handle.h"

#include <cctype>
#include <functional>
#include <set>

namespace {

// A record as a scan hands it out: its cluster key and value.
using Visit = std::function<int(const EtcdRecord &)>;

// Reads the keys from first up to end at revision, in the walk's
// batches, handing each to visit.  Returns 0 or an errno; EIO for an
// answer that does not decode.
int scan(EtcdDb &e, const std::string &first, const std::string &end, int64_t revision, const Visit &visit)
{
	std::string from = first;
	size_t limit = walk_first_batch;
	for (;;) {
		RangeAnswer batch;
		if (int err = etcd_read_range(e, from, end, static_cast<int64_t>(limit), revision, batch))
			return err;
		size_t bytes = 0;
		for (const EtcdRecord &r : batch.records) {
			bytes += r.key.size() + r.value.size();
			if (int err = visit(r))
				return err;
		}
		if (!batch.more || batch.records.empty())
			return 0;
		from = batch.records.back().key + '\0';
		limit = etcd_next_batch(limit, batch.records.size(), bytes);
	}
}

// The keys of the database's records, and the revision to read them at:
// now, read with the marker, which the handle follows; inside a build,
// those of the generation the marker names, which must not have moved.
int database_now(EtcdDb &e, const EtcdKeys *&keys, int64_t &revision)
{
	keys = e.rebuild.on ? &e.rebuild.published : &e.keys;
	if (!e.rebuild.on && !e.staging.on)
		return etcd_follow_marker(e, &revision);
	std::vector<EtcdRecord> found;
	if (int err = etcd_read_marker(e, found, &revision))
		return err;
	return etcd_marker_moved(e, found) ? EAGAIN : 0;
}

// How many keys lie from first up to end at revision.
int count_keys(EtcdDb &e, const std::string &first, const std::string &end, int64_t revision, int64_t &count)
{
	Json reply;
	if (int err = e.client.call("/v3/kv/range", count_request(first, end, revision), Effect::read, reply))
		return err;
	count = count_of(reply, "count");
	return 0;
}

// A value from the cluster made fit for a line "name: value".
std::string one_line(std::string text)
{
	for (char &c : text)
		if (std::iscntrl(static_cast<unsigned char>(c)))
			c = ' ';
	return text;
}

std::string text_of(const Json &object, const char *field)
{
	auto it = object.find(field);
	if (it == object.end())
		return "";
	return one_line(it->is_string() ? it->get<std::string>() : it->dump());
}

// The lines of what the cluster says of itself: its members and which
// leads, from the member that answers.
int cluster_lines(EtcdDb &e, std::string &out)
{
	Json members, status;
	if (int err = e.client.call("/v3/cluster/member/list", Json::object(), Effect::read, members))
		return err;
	if (int err = e.client.call("/v3/maintenance/status", Json::object(), Effect::read, status))
		return err;
	std::string list, leader = text_of(status, "leader");
	std::string leader_name;
	size_t count = 0;
	for (const Json &m : members.value("members", Json::array())) {
		if (!m.is_object())
			continue;
		std::string name = text_of(m, "name");
		std::string url;
		auto urls = m.find("clientURLs");
		if (urls != m.end() && urls->is_array() && !urls->empty() && (*urls)[0].is_string())
			url = one_line((*urls)[0].get<std::string>());
		list += (count++ ? ", " : "") + name + (url.empty() ? "" : " " + url);
		if (text_of(m, "ID") == leader)
			leader_name = name;
	}
	const Json header = members.value("header", Json::object());
	out += "cluster_id: " + text_of(header, "cluster_id") + "\n";
	out += "members: " + std::to_string(count) + "\n";
	out += "member_urls: " + list + "\n";
	out += "leader: " + (leader_name.empty() ? leader : leader_name) + "\n";
	out += "raft_term: " + text_of(status, "raftTerm") + "\n";
	out += "etcd_version: " + text_of(status, "version") + "\n";
	out += "cluster_db_bytes: " + text_of(status, "dbSize") + "\n";
	return 0;
}

// Whether text, from at on, is 32 hex digits and no more, or, with
// more, followed by a NUL byte.
bool generation_at(std::string_view text, size_t at, bool more)
{
	constexpr size_t digits = 32;
	if (text.size() < at + digits ||
		(more ? text.size() <= at + digits || text[at + digits] != '\0' : text.size() != at + digits))
		return false;
	for (size_t i = at; i < at + digits; i++)
		if (!std::isxdigit(static_cast<unsigned char>(text[i])))
			return false;
	return true;
}

// Whether r, outside the records of the handle's layout, is a key the
// engine writes there: the marker, a handle's receipt, a build record,
// or a record of a generation a build record names (builds, gathered as
// the scan goes: the build records come before the generations).
bool known_key(const EtcdKeys &k, const EtcdRecord &r, std::set<std::string> &builds)
{
	const std::string &key = r.key, &base = k.base();
	if (key == k.marker())
		return true;
	if (key.compare(0, base.size(), base) != 0 || key.size() == base.size())
		return false;
	size_t at = base.size() + 1;
	switch (key[base.size()]) {
	case 'h':
		return generation_at(key, at, false) && !r.value.empty() &&
			(r.value.back() == '+' || r.value.back() == '-');
	case 'b':
		if (!generation_at(key, at, false) || r.value != etcd_build_value)
			return false;
		builds.insert(key.substr(at));
		return true;
	case 'g':
		return generation_at(key, at, true) && builds.count(key.substr(at, 32)) != 0;
	default:
		return false;
	}
}

int check(EtcdDb &e)
{
	const EtcdKeys *keys = nullptr;
	int64_t revision = 0;
	if (int err = database_now(e, keys, revision))
		return err;
	// Every record read and decoded is readable.
	if (int err = scan(e, keys->first(), keys->end(), revision, [](const EtcdRecord &) { return 0; }))
		return err;
	if (e.staging.on)
		return 0;
	// Around the records, nothing but the marker, receipts and builds:
	// no record of another layout, and none of a generation neither
	// published nor being built.
	std::set<std::string> builds;
	Visit around = [&](const EtcdRecord &r) { return known_key(*keys, r, builds) ? 0 : EIO; };
	if (int err = scan(e, keys->base(), keys->first(), revision, around))
		return err;
	return scan(e, keys->end(), keys->space_end(), revision, around);
}

// The keys of generations not the database's: builds under way, or left
// by builders that died.
int unpublished_keys(EtcdDb &e, const EtcdKeys &k, int64_t revision, int64_t &count)
{
	int64_t before = 0, after = 0;
	if (k.first().compare(0, k.generations_first().size(), k.generations_first()) != 0)
		return count_keys(e, k.generations_first(), k.generations_end(), revision, count);
	if (int err = count_keys(e, k.generations_first(), k.first(), revision, before))
		return err;
	if (int err = count_keys(e, k.end(), k.generations_end(), revision, after))
		return err;
	count = before + after;
	return 0;
}

int info(EtcdDb &e, struct db_info &out)
{
	const EtcdKeys *keys = nullptr;
	int64_t revision = 0, records = 0, unpublished = 0;
	std::string details;
	int err = database_now(e, keys, revision);
	if (err == 0)
		err = count_keys(e, keys->first(), keys->end(), revision, records);
	if (err == 0 && !e.staging.on)
		err = unpublished_keys(e, *keys, revision, unpublished);
	if (err == 0)
		err = cluster_lines(e, details);
	if (err != 0)
		return err;
	details += "revision: " + std::to_string(revision) + "\n";
	const std::string &generation = e.rebuild.on ? e.rebuild.generation : e.generation;
	if (!generation.empty())
		details += "generation: " + generation + "\n";
	details += "unpublished_keys: " + std::to_string(unpublished) + "\n";
	details += "deadline_ms: " + std::to_string(e.client.deadline_ms()) + "\n";
	details += "max_request_bytes: " + std::to_string(e.client.max_request_bytes()) + "\n";
	details += "max_txn_ops: " + std::to_string(e.client.max_txn_ops()) + "\n";
	e.data_out = std::move(details);
	out.records = static_cast<uint64_t>(records);
	out.format_version = e.rebuild.on ? e.rebuild.format : e.format;
	out.journal_mode = "raft";
	out.details = e.data_out.c_str();
	return 0;
}

}  // namespace

Outcome EtcdDb::set_wait(unsigned milliseconds) noexcept
{
	client.set_wait(milliseconds);
	return Outcome::done();
}

Outcome EtcdDb::check()
{
	return Outcome::of_errno(::check(*this));
}

Outcome EtcdDb::info(struct db_info &out)
{
	return Outcome::of_errno(::info(*this, out));
}
