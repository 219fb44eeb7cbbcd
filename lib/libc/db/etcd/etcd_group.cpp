// SPDX-License-Identifier: MIT
// Groups: the stores and deletes between db_begin and db_commit are kept
// in the handle and sent as one write (etcd_records.cpp), so the commit
// takes effect at most once.  A status a store or delete of the group
// reported rests on what the cluster held for its key (the group's
// reads); the write's conditions are that none of those keys has changed
// since, and then all of the group is applied at one revision.
// Otherwise none of it is, and the commit fails with EAGAIN.  A store
// that replaces reports 0 whatever the key held, so its key is not
// compared.  The kit's Group holds the failed-group rule.
#include "etcd_handle.h"

#include <cassert>

namespace {

// What the request weighs for a key the commit names.
size_t key_weight(const EtcdDb &e, std::string_view key)
{
	return e.keys.first().size() + key.size() + operation_overhead;
}

// Whether the group can take one more write of data under key, within
// the cluster's limits on operations and request size.  The commit's
// operations are the writes and the receipt's.
bool room_for(const EtcdDb &e, std::string_view key, size_t data_size, bool reads_cluster)
{
	const EtcdGroup &g = e.group;
	size_t ops = e.client.max_txn_ops();
	bool new_write = g.writes.find(key) == g.writes.end();
	bool new_read = reads_cluster && g.reads.find(key) == g.reads.end();
	if (g.writes.size() + new_write + 1 > ops || g.reads.size() + new_read > ops)
		return false;
	size_t weight = request_overhead + etcd_receipt_bytes(e) + g.request_bytes +
		2 * key_weight(e, key) + data_size;
	return weight <= e.client.max_request_bytes();
}

// Whether key holds a record as the group sees it; reads the cluster, and
// notes what it held, for a key the group has not written.
int exists_for_group(EtcdDb &e, std::string_view key, bool &found)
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
	if (g.reads.emplace(std::string(key), mod_revision).second)
		g.request_bytes += key_weight(e, key);
	found = record.has_value();
	return 0;
}

size_t write_weight(const EtcdDb &e, std::string_view key, const std::optional<std::string> &data)
{
	return key_weight(e, key) + (data ? data->size() : 0);
}

void note_write(EtcdDb &e, std::string_view key, std::optional<std::string> data)
{
	EtcdGroup &g = e.group;
	auto [it, added] = g.writes.try_emplace(std::string(key));
	if (!added)
		g.request_bytes -= write_weight(e, key, it->second);
	it->second = std::move(data);
	g.request_bytes += write_weight(e, key, it->second);
}

void clear(EtcdGroup &g)
{
	g.writes.clear();
	g.reads.clear();
	g.request_bytes = 0;
}

int commit(EtcdDb &e)
{
	EtcdGroup &g = e.group;
	if (g.writes.empty())
		return 0;
	Json compare = Json::array(), ops = Json::array();
	for (const auto &[key, mod_revision] : g.reads)
		compare.push_back(changed_at(e.keys.record(key), mod_revision));
	for (const auto &[key, data] : g.writes) {
		std::string cluster_key = e.keys.record(key);
		ops.push_back(data ? put_operation(cluster_key, *data) : delete_operation(cluster_key));
	}
	bool applied = false;
	if (int err = etcd_write(e, std::move(compare), std::move(ops), applied))
		return err;
	return applied ? 0 : EAGAIN;
}

// Ends the open group, committing it when commit is true and it has not
// failed: 0, or -1 with errno set.
int end_group(EtcdDb &e, bool commit_it) noexcept
{
	int err = 0;
	if (commit_it && !e.group.state.failed()) {
		try {
			err = commit(e);
		} catch (const std::bad_alloc &) {
			err = ENOMEM;
		} catch (...) {
			err = EIO;
		}
	}
	int failure = e.group.state.end();
	clear(e.group);
	etcd_walk_forget_read_ahead(e);
	if (commit_it && failure != 0)
		err = failure;
	return err == 0 ? 0 : fail_call(e, err);
}

// What stops a group call before it starts: the handle's state, then
// whether a group is open as the call needs.
int check_group_call(const EtcdDb &e, bool needs_open) noexcept
{
	if (e.opener != getpid())
		return ESTALE;
	if (!needs_open && e.readonly)
		return EPERM;
	return e.group.state.open() == needs_open ? 0 : EINVAL;
}

}  // namespace

int etcd_group_put(EtcdDb &e, std::string_view key, std::string_view data, bool insert, int &status)
{
	assert(e.group.state.open() && !e.group.state.failed());
	if (!room_for(e, key, data.size(), insert))
		return E2BIG;
	if (insert) {
		bool found = false;
		if (int err = exists_for_group(e, key, found))
			return err;
		if (found) {
			status = 1;
			return 0;
		}
	}
	note_write(e, key, std::string(data));
	status = 0;
	return 0;
}

int etcd_group_del(EtcdDb &e, std::string_view key, int &status)
{
	assert(e.group.state.open() && !e.group.state.failed());
	if (!room_for(e, key, 0, true))
		return E2BIG;
	bool found = false;
	if (int err = exists_for_group(e, key, found))
		return err;
	status = found ? 0 : 1;
	if (found)
		note_write(e, key, std::nullopt);
	return 0;
}

const std::optional<std::string> *etcd_group_write(const EtcdDb &e, std::string_view key) noexcept
{
	if (!e.group.state.open())
		return nullptr;
	auto it = e.group.writes.find(key);
	return it != e.group.writes.end() ? &it->second : nullptr;
}

int etcd_group_fail(EtcdDb &e, int err) noexcept
{
	if (e.group.state.fail(err)) {
		clear(e.group);
		etcd_walk_forget_read_ahead(e);
	}
	return fail_call(e, err);
}

int etcd_group_commit(EtcdDb &e) noexcept
{
	return end_group(e, true);
}

int etcd_begin(DB *db) noexcept
{
	EtcdDb &e = etcd_self(db);
	if (int err = check_group_call(e, false))
		return fail_call(e, err);
	e.group.state.begin();
	etcd_walk_forget_read_ahead(e);
	return 0;
}

int etcd_commit(DB *db) noexcept
{
	EtcdDb &e = etcd_self(db);
	if (int err = check_group_call(e, true))
		return fail_call(e, err);
	return end_group(e, true);
}

int etcd_rollback(DB *db) noexcept
{
	EtcdDb &e = etcd_self(db);
	if (int err = check_group_call(e, true))
		return fail_call(e, err);
	return end_group(e, false);
}
