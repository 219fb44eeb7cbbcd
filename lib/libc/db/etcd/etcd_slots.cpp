// SPDX-License-Identifier: MIT
// The record calls of an etcd handle: fetch, store, delete, sync and the
// descriptor, the limits the kit checks a call's DBTs against, and the
// engine's table entry, which the kit makes (engine_slots.h).  Every
// result pointer points into the handle's own buffers, which the next
// call on the handle may overwrite.  A call returns once
// the cluster has committed what it did; a store or delete takes effect
// at most once, and its status is what the cluster did (etcd_records.cpp).
// Inside a group, stores and deletes go to the group (etcd_group.cpp).
// On a staged handle an insert-only store and a delete read the key
// first: no other handle writes its generation.
#include "etcd_engine.h"
#include "etcd_handle.h"

namespace {

// Whether key holds a record of a staged database, which no other handle
// writes, so that what it holds now it holds at the write that follows.
int staged_exists(EtcdDb &e, std::string_view key, bool &found)
{
	std::optional<std::string> record;
	int err = etcd_read(e, key, record);
	found = record.has_value();
	return err;
}

Outcome store(EtcdDb &e, std::string_view key, std::string_view data, bool insert_only)
{
	if (e.staging.on && insert_only) {
		bool found = false;
		if (int err = staged_exists(e, key, found))
			return Outcome::failed(err);
		if (found)
			return Outcome::none();
		insert_only = false;
	}
	bool applied = false;
	int err = etcd_write_records(
		e,
		[&](Json &compare, Json &ops) {
			std::string cluster_key = e.keys.record(key);
			if (insert_only)
				compare.push_back(created_at(cluster_key, 0));
			ops.push_back(put_operation(cluster_key, data));
		},
		applied);
	if (err != 0)
		return Outcome::failed(err);
	return Outcome::found(applied);
}

Outcome delete_record(EtcdDb &e, std::string_view key)
{
	if (e.staging.on) {
		bool found = false;
		if (int err = staged_exists(e, key, found))
			return Outcome::failed(err);
		if (!found)
			return Outcome::none();
	}
	bool applied = false;
	int err = etcd_write_records(
		e,
		[&](Json &compare, Json &ops) {
			std::string cluster_key = e.keys.record(key);
			if (!e.staging.on)
				compare.push_back(exists(cluster_key));
			ops.push_back(delete_operation(cluster_key));
		},
		applied);
	if (err != 0)
		return Outcome::failed(err);
	return Outcome::found(applied);
}

}  // namespace

const db_engine etcd_engine = EngineSlots<EtcdDb>::table();

// Whether a single-record write naming key once, or twice when it is
// conditional, with data, fits the cluster's request limit, judged
// before anything is encoded.
int EtcdDb::fits(std::string_view key, size_t data_size, bool conditional) const noexcept
{
	size_t limit = client.max_request_bytes();
	size_t keys_sent = conditional ? 2 : 1;
	size_t key_bytes = keys.first().size() + key.size() + operation_overhead;
	size_t total = request_overhead + etcd_receipt_bytes(*this) + keys_sent * key_bytes + data_size;
	return total <= limit ? 0 : E2BIG;
}

// What a store or delete through the handle tells its walk: what was
// read ahead is dropped, and the walk reads on at the revision of the
// write, outside a group, where it sees it.
void EtcdDb::drop_read_ahead() noexcept
{
	etcd_walk_forget_read_ahead(*this);
	if (!group.open())
		walk.revision = receipt.mod_revision;
}

Outcome EtcdDb::get(std::string_view key, DBT &data)
{
	std::optional<std::string> found;
	if (const std::string *walked = etcd_walk_answer(*this, key)) {
		found = *walked;
	} else if (const std::optional<std::string> *written = etcd_group_write(*this, key)) {
		found = *written;
	} else if (int err = etcd_read(*this, key, found)) {
		return Outcome::failed(err);
	}
	if (!found)
		return Outcome::none();
	data_out = std::move(*found);
	data = DBT{data_out.data(), data_out.size()};
	return Outcome::done();
}

Outcome EtcdDb::put(std::string_view key, std::string_view data, bool insert_only)
{
	if (!group.open())
		return store(*this, key, data, insert_only);
	int status = 0;
	int err = etcd_group_put(*this, key, data, insert_only, status);
	return err == 0 ? Outcome::found(status == 0) : Outcome::failed(err);
}

Outcome EtcdDb::del(std::string_view key)
{
	if (!group.open())
		return delete_record(*this, key);
	int status = 0;
	int err = etcd_group_del(*this, key, status);
	return err == 0 ? Outcome::found(status == 0) : Outcome::failed(err);
}

// A cluster has no descriptor to give.
Outcome EtcdDb::descriptor(int &) noexcept
{
	return Outcome::failed(ENOTSUP, "a descriptor of a cluster, which has none");
}
