// SPDX-License-Identifier: MIT
// The record calls of an etcd handle: fetch, store, delete, sync and the
// descriptor.  Every result pointer points into the handle's own buffers,
// which the next call on the handle may overwrite.  A call returns once
// the cluster has committed what it did; a store or delete takes effect
// at most once, and its status is what the cluster did (etcd_records.cpp).
// Inside a group, stores and deletes go to the group (etcd_group.cpp).
// On a staged handle an insert-only store and a delete read the key
// first: no other handle writes its generation.
#include "etcd_handle.h"

namespace {

// Whether a single-record write naming key keys_sent times, with data,
// fits the cluster's request limit, judged before anything is encoded.
int check_fits(const EtcdDb &e, std::string_view key, size_t data_size, size_t keys_sent) noexcept
{
	size_t limit = e.client.max_request_bytes();
	size_t key_bytes = e.keys.first().size() + key.size() + operation_overhead;
	if (key.size() > limit || data_size > limit)
		return E2BIG;
	size_t total = request_overhead + etcd_receipt_bytes(e) + keys_sent * key_bytes + data_size;
	return total <= limit ? 0 : E2BIG;
}

// A store or delete failed with err; inside a group that fails the group.
int fail_write(EtcdDb &e, int err) noexcept
{
	return e.group.state.open() ? etcd_group_fail(e, err) : fail_call(e, err);
}

// What stops a store or delete before it starts, or 0.
int check_write(const EtcdDb &e) noexcept
{
	if (int err = etcd_unusable(e))
		return err;
	return e.readonly ? EPERM : 0;
}

// Whether key holds a record of a staged database, which no other handle
// writes, so that what it holds now it holds at the write that follows.
int staged_exists(EtcdDb &e, std::string_view key, bool &found)
{
	std::optional<std::string> record;
	int err = etcd_read(e, key, record);
	found = record.has_value();
	return err;
}

int store(EtcdDb &e, std::string_view key, std::string_view data, bool insert_only)
{
	if (e.staging.on && insert_only) {
		bool found = false;
		if (int err = staged_exists(e, key, found))
			return fail_call(e, err);
		if (found)
			return 1;
		insert_only = false;
	}
	bool applied = false;
	int err = etcd_write_records(e, [&](Json &compare, Json &ops) {
		std::string cluster_key = e.keys.record(key);
		if (insert_only)
			compare.push_back(created_at(cluster_key, 0));
		ops.push_back(put_operation(cluster_key, data));
	}, applied);
	if (err != 0)
		return fail_call(e, err);
	return applied ? 0 : 1;
}

int delete_record(EtcdDb &e, std::string_view key)
{
	if (e.staging.on) {
		bool found = false;
		if (int err = staged_exists(e, key, found))
			return fail_call(e, err);
		if (!found)
			return 1;
	}
	bool applied = false;
	int err = etcd_write_records(e, [&](Json &compare, Json &ops) {
		std::string cluster_key = e.keys.record(key);
		if (!e.staging.on)
			compare.push_back(exists(cluster_key));
		ops.push_back(delete_operation(cluster_key));
	}, applied);
	if (err != 0)
		return fail_call(e, err);
	return applied ? 0 : 1;
}

// What a store or delete through the handle tells its walk: what was
// read ahead is dropped, and the walk reads on at the revision of the
// write, outside a group, where it sees it.
void tell_walk(EtcdDb &e, int result) noexcept
{
	if (result != 0)
		return;
	etcd_walk_forget_read_ahead(e);
	if (!e.group.state.open())
		e.walk.revision = e.receipt.mod_revision;
}

int etcd_get(const DB *db, const DBT *key, DBT *data, unsigned int flags) noexcept
{
	EtcdDb &e = etcd_self(db);
	std::string_view k;
	int err = etcd_unusable(e);
	if (err == 0)
		err = check_get_flags(flags);
	if (err == 0)
		err = bytes_of(*key, e.client.max_request_bytes(), k);
	if (err != 0)
		return fail_call(e, err);
	return guarded_call(e, [&] {
		std::optional<std::string> found;
		if (const std::string *walked = etcd_walk_answer(e, k)) {
			found = *walked;
		} else if (const std::optional<std::string> *written = etcd_group_write(e, k)) {
			found = *written;
		} else if (int err = etcd_read(e, k, found)) {
			return fail_call(e, err);
		}
		if (!found)
			return 1;
		e.data_out = std::move(*found);
		*data = DBT{e.data_out.data(), e.data_out.size()};
		return 0;
	});
}

int etcd_put(const DB *db, DBT *key, const DBT *data, unsigned int flags) noexcept
{
	EtcdDb &e = etcd_self(db);
	if (int err = check_write(e))
		return fail_call(e, err);
	size_t limit = e.client.max_request_bytes();
	std::string_view k, d;
	int err = check_put_flags(flags);
	if (err == 0)
		err = bytes_of(*key, limit, k);
	if (err == 0)
		err = bytes_of(*data, limit, d);
	bool insert_only = flags == DB_PUT_NOOVERWRITE;
	if (err == 0)
		err = check_fits(e, k, d.size(), insert_only ? 2 : 1);
	if (err != 0)
		return fail_write(e, err);
	int result = guarded_call(e, [&] {
		if (!e.group.state.open())
			return store(e, k, d, insert_only);
		int status = 0;
		int err = etcd_group_put(e, k, d, insert_only, status);
		return err == 0 ? status : fail_write(e, err);
	});
	tell_walk(e, result);
	return result;
}

int etcd_del(const DB *db, const DBT *key, unsigned int flags) noexcept
{
	EtcdDb &e = etcd_self(db);
	if (int err = check_write(e))
		return fail_call(e, err);
	std::string_view k;
	int err = check_get_flags(flags);
	if (err == 0)
		err = bytes_of(*key, e.client.max_request_bytes(), k);
	if (err == 0)
		err = check_fits(e, k, 0, 2);
	if (err != 0)
		return fail_write(e, err);
	int result = guarded_call(e, [&] {
		if (!e.group.state.open())
			return delete_record(e, k);
		int status = 0;
		int err = etcd_group_del(e, k, status);
		return err == 0 ? status : fail_write(e, err);
	});
	tell_walk(e, result);
	return result;
}

// Everything acknowledged is already on a quorum's disks.
int etcd_sync(const DB *db, unsigned int flags) noexcept
{
	EtcdDb &e = etcd_self(db);
	int err = etcd_unusable(e);
	if (err == 0)
		err = check_get_flags(flags);
	return err == 0 ? 0 : fail_call(e, err);
}

// A cluster has no descriptor to give.
int etcd_fd(const DB *db) noexcept
{
	return fail_call(etcd_self(db), ENOTSUP);
}

}  // namespace

const DB etcd_slots = {DB_BTREE, etcd_close, etcd_del, etcd_get, etcd_put, etcd_seq, etcd_sync,
	nullptr, etcd_fd};
