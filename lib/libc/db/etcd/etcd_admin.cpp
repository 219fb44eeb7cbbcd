// SPDX-License-Identifier: MIT
// The engine's own calls on a handle: db_set_wait, db_info and db_check.
// db_compact is not offered: etcd compacts its revision history and
// defragments its files for the whole cluster at once (etcdctl compact,
// etcdctl defrag), which is no call of one prefix's handle.
//
// db_info and db_check read what they read at one revision of the
// cluster, that of their first answer, so that their figures agree with
// each other; they read what the cluster holds, not the open group's
// changes.  Both read every record, in batches of the walk's sizes.
#include "etcd_handle.h"

#include <cctype>
#include <functional>

namespace {

// A record as a scan hands it out: its cluster key and value.
using Visit = std::function<int(const EtcdRecord &)>;

// Reads the keys from first up to end at revision (0: now, which the
// first answer then fixes), handing each to visit.  Returns 0 or an
// errno; EIO for an answer that does not decode.
int scan(EtcdDb &e, const std::string &first, const std::string &end, int64_t &revision,
	const Visit &visit)
{
	std::string from = first;
	size_t limit = walk_first_batch;
	for (;;) {
		Json reply;
		Json request = range_request(from, end, static_cast<int64_t>(limit), revision);
		if (int err = e.client.call("/v3/kv/range", request, Effect::read, reply))
			return err;
		if (revision == 0)
			revision = revision_of(reply);
		std::vector<EtcdRecord> found;
		if (int err = records_of(reply, found))
			return err;
		size_t bytes = 0;
		for (const EtcdRecord &r : found) {
			bytes += r.key.size() + r.value.size();
			if (int err = visit(r))
				return err;
		}
		if (!flag_of(reply, "more") || found.empty())
			return 0;
		from = found.back().key + '\0';
		limit = next_walk_batch(limit, found.size(), bytes);
	}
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

// Whether key, outside the records of the handle's layout, is one the
// engine writes there: the marker, or a handle's receipt.
bool known_key(const EtcdDb &e, const EtcdRecord &r)
{
	if (r.key == e.keys.marker())
		return true;
	std::string receipts = e.keys.receipt("");
	if (r.key.compare(0, receipts.size(), receipts) != 0 || r.key.size() != receipts.size() + 32)
		return false;
	for (size_t i = receipts.size(); i < r.key.size(); i++)
		if (!std::isxdigit(static_cast<unsigned char>(r.key[i])))
			return false;
	return !r.value.empty() && (r.value.back() == '+' || r.value.back() == '-');
}

// The marker as the handle knows it, still there and unchanged.
int check_marker(EtcdDb &e, int64_t revision)
{
	Json reply;
	if (int err = e.client.call("/v3/kv/range", range_request(e.keys.marker(), {}, 0, revision),
		    Effect::read, reply))
		return err;
	std::vector<EtcdRecord> found;
	EtcdMarker m;
	if (records_of(reply, found) != 0 || etcd_marker_of(found, m) != 0)
		return EIO;
	return m.format == e.format && m.generation == e.generation ? 0 : EIO;
}

int check(EtcdDb &e)
{
	// Every record read and decoded is readable.
	int64_t revision = 0;
	int err = scan(e, e.keys.first(), e.keys.end(), revision, [](const EtcdRecord &) { return 0; });
	if (err != 0 || e.staging.on)
		return err;
	if (int err = check_marker(e, revision))
		return err;
	// Around the records, nothing but the marker and receipts: no record
	// of another layout, and none of a generation not published.
	Visit around = [&](const EtcdRecord &r) { return known_key(e, r) ? 0 : EIO; };
	if (int err = scan(e, e.keys.base(), e.keys.first(), revision, around))
		return err;
	return scan(e, e.keys.end(), e.keys.space_end(), revision, around);
}

int info(EtcdDb &e, struct db_info &out)
{
	int64_t revision = 0;
	uint64_t records = 0, bytes = 0;
	size_t key_start = e.keys.first().size();
	int err = scan(e, e.keys.first(), e.keys.end(), revision, [&](const EtcdRecord &r) {
		records++;
		bytes += r.key.size() - key_start + r.value.size();
		return 0;
	});
	std::string details;
	if (err == 0)
		err = cluster_lines(e, details);
	if (err != 0)
		return err;
	details += "revision: " + std::to_string(revision) + "\n";
	if (!e.generation.empty())
		details += "generation: " + e.generation + "\n";
	details += "deadline_ms: " + std::to_string(e.client.deadline_ms()) + "\n";
	details += "max_request_bytes: " + std::to_string(e.client.max_request_bytes()) + "\n";
	details += "max_txn_ops: " + std::to_string(e.client.max_txn_ops()) + "\n";
	e.data_out = std::move(details);
	out.records = records;
	out.file_bytes = bytes;
	out.format_version = e.format;
	out.journal_mode = "raft";
	out.details = e.data_out.c_str();
	return 0;
}

}  // namespace

int etcd_set_wait(DB *db, unsigned int milliseconds) noexcept
{
	EtcdDb &e = etcd_self(db);
	if (e.opener != getpid())
		return fail_call(e, ESTALE);
	e.client.set_wait(milliseconds);
	return 0;
}

int etcd_check(DB *db) noexcept
{
	EtcdDb &e = etcd_self(db);
	if (e.opener != getpid())
		return fail_call(e, ESTALE);
	return guarded_call(e, [&] {
		int err = check(e);
		return err == 0 ? 0 : fail_call(e, err);
	});
}

int etcd_info(DB *db, struct db_info *out) noexcept
{
	EtcdDb &e = etcd_self(db);
	if (e.opener != getpid())
		return fail_call(e, ESTALE);
	return guarded_call(e, [&] {
		int err = info(e, *out);
		return err == 0 ? 0 : fail_call(e, err);
	});
}
