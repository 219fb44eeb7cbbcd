// SPDX-License-Identifier: MIT
// Groups: the stores and deletes between db_begin and db_commit
// are kept in the handle and sent as one transaction.  A status a store
// or delete of the group reported rests on what the cluster held for its
// key; the transaction commits only if none of those keys has changed
// since, and then all of the group is applied at one revision.  Otherwise
// none of it is, and the commit fails with EAGAIN.
#include "etcd_db.h"
#include "etcd_handle.h"

namespace {

// What the request weighs for a key the commit both compares and reads
// back on a retry.
size_t key_weight(const EtcdDb &e, std::string_view key)
{
	return e.keys.first().size() + key.size() + operation_overhead;
}

// Whether the group can take one more write of data under key, within
// the cluster's limits on operations and request size.
bool room_for(const EtcdDb &e, std::string_view key, size_t data_size, bool reads_cluster)
{
	const EtcdGroup &g = e.group;
	size_t ops = e.client.max_txn_ops();
	bool new_write = g.writes.find(key) == g.writes.end();
	bool new_read = reads_cluster && g.reads.find(key) == g.reads.end();
	if (g.writes.size() + new_write > ops || g.reads.size() + new_read > ops)
		return false;
	// Each write is named in the transaction and read back by a retry.
	size_t weight = g.request_bytes + 3 * key_weight(e, key) + data_size;
	return weight <= e.client.max_request_bytes();
}

// Whether key holds a record as the group sees it; reads the cluster, and
// notes what it held, for a key the group has not written.
int exists(EtcdDb &e, std::string_view key, bool &found)
{
	EtcdGroup &g = e.group;
	if (auto it = g.writes.find(key); it != g.writes.end()) {
		found = it->second.has_value();
		return 0;
	}
	std::optional<std::string> record;
	int64_t mod_revision = 0;
	if (int err = etcd_read(e, key, record, &mod_revision))
		return err;
	g.reads.emplace(std::string(key), mod_revision);
	found = record.has_value();
	return 0;
}

void note_write(EtcdDb &e, std::string_view key, std::optional<std::string> data)
{
	EtcdGroup &g = e.group;
	size_t weight = 3 * key_weight(e, key) + (data ? data->size() : 0);
	auto [it, added] = g.writes.try_emplace(std::string(key));
	if (!added && it->second)
		g.request_bytes -= 3 * key_weight(e, key) + it->second->size();
	else if (!added)
		g.request_bytes -= 3 * key_weight(e, key);
	it->second = std::move(data);
	g.request_bytes += weight;
}

// Whether the cluster holds what the group wrote, all of it from one
// revision after seen: the sign that an earlier attempt of the commit
// was carried out.  ranges holds the read-back of every write, in order.
bool applied_before(const EtcdGroup &g, const Json &reply, int64_t seen)
{
	int64_t revision = 0;
	size_t index = 0;
	for (const auto &[key, data] : g.writes) {
		std::vector<EtcdRecord> found;
		if (records_of_response(reply, index++, found) != 0)
			return false;
		if (!data) {
			if (!found.empty())
				return false;
			continue;
		}
		if (found.size() != 1 || found[0].value != *data || found[0].mod_revision <= seen ||
		    (revision != 0 && found[0].mod_revision != revision))
			return false;
		revision = found[0].mod_revision;
	}
	return true;
}

int commit(EtcdDb &e)
{
	EtcdGroup &g = e.group;
	if (g.writes.empty())
		return 0;
	Json compare = Json::array(), success = Json::array(), read_back = Json::array();
	for (const auto &[key, mod_revision] : g.reads)
		compare.push_back(changed_at(e.keys.record(key), mod_revision));
	for (const auto &[key, data] : g.writes) {
		std::string cluster_key = e.keys.record(key);
		success.push_back(data ? put_operation(cluster_key, *data) : delete_operation(cluster_key));
		read_back.push_back(range_operation(cluster_key));
	}
	int64_t seen = e.client.seen_revision();
	Json reply;
	bool uncertain = false;
	int err = e.client.call("/v3/kv/txn", [&](bool retry) {
		return txn_request(compare, success, retry ? read_back : Json::array()).dump();
	}, reply, &uncertain);
	if (err != 0)
		return err;
	if (flag_of(reply, "succeeded") || (uncertain && applied_before(g, reply, seen)))
		return 0;
	return EAGAIN;
}

void close_group(EtcdGroup &g)
{
	g.open = false;
	g.writes.clear();
	g.reads.clear();
	g.request_bytes = 0;
	g.error = 0;
}

}  // namespace

int etcd_group_put(EtcdDb &e, std::string_view key, std::string_view data, bool insert)
{
	if (!room_for(e, key, data.size(), insert))
		return etcd_fail(e, E2BIG);
	if (insert) {
		bool found = false;
		if (int err = exists(e, key, found))
			return etcd_fail(e, err);
		if (found)
			return 1;
	}
	note_write(e, key, std::string(data));
	return 0;
}

int etcd_group_del(EtcdDb &e, std::string_view key)
{
	if (!room_for(e, key, 0, true))
		return etcd_fail(e, E2BIG);
	bool found = false;
	if (int err = exists(e, key, found))
		return etcd_fail(e, err);
	if (!found)
		return 1;
	note_write(e, key, std::nullopt);
	return 0;
}

const std::optional<std::string> *etcd_group_write(const EtcdDb &e, std::string_view key) noexcept
{
	if (!e.group.open)
		return nullptr;
	auto it = e.group.writes.find(key);
	return it != e.group.writes.end() ? &it->second : nullptr;
}

int etcd_group_fail(EtcdDb &e, int err) noexcept
{
	EtcdGroup &g = e.group;
	if (g.open && g.error == 0) {
		g.writes.clear();
		g.reads.clear();
		g.request_bytes = 0;
		g.error = err;
		etcd_walk_forget_read_ahead(e);
	}
	return etcd_fail(e, err);
}

int etcd_group_commit(EtcdDb &e) noexcept
{
	int err = e.group.error;
	try {
		if (err == 0)
			err = commit(e);
	} catch (const std::bad_alloc &) {
		err = ENOMEM;
	} catch (...) {
		err = EIO;
	}
	close_group(e.group);
	etcd_walk_forget_read_ahead(e);
	return err == 0 ? 0 : etcd_fail(e, err);
}

int etcd_begin(DB *db) noexcept
{
	EtcdDb *e = &etcd_self(db);
	if (e->readonly)
		return etcd_fail(*e, EPERM);
	if (e->group.open)
		return etcd_fail(*e, EINVAL);
	close_group(e->group);
	e->group.open = true;
	etcd_walk_forget_read_ahead(*e);
	return 0;
}

int etcd_commit(DB *db) noexcept
{
	EtcdDb *e = &etcd_self(db);
	if (!e->group.open)
		return etcd_fail(*e, EINVAL);
	return etcd_group_commit(*e);
}

int etcd_rollback(DB *db) noexcept
{
	EtcdDb *e = &etcd_self(db);
	if (!e->group.open)
		return etcd_fail(*e, EINVAL);
	close_group(e->group);
	etcd_walk_forget_read_ahead(*e);
	return 0;
}
