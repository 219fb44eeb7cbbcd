// SPDX-License-Identifier: MIT
// The keyed slots of an etcd handle.  Every result pointer points into
// the handle's own buffers, which the next call on the handle may
// overwrite.  A call returns once the cluster has committed what it did.
#include "etcd_db.h"
#include "etcd_handle.h"

namespace {

// Whether the single-record request for key and data fits the cluster's
// request limit, judged before anything is encoded.  keys_sent counts the
// times the request names the key.
bool fits(const EtcdDb &e, std::string_view key, size_t data_size, size_t keys_sent) noexcept
{
	size_t limit = e.client.max_request_bytes();
	size_t key_bytes = e.keys.first().size() + key.size() + operation_overhead;
	if (key.size() > limit || data_size > limit)
		return false;
	return request_overhead + keys_sent * key_bytes + data_size <= limit;
}

// A store or delete failed with err; inside a group that fails the group.
int fail_write(EtcdDb &e, int err) noexcept
{
	return e.group.open ? etcd_group_fail(e, err) : etcd_fail(e, err);
}

int etcd_get(const DB *db, const DBT *key, DBT *data, unsigned int flags) noexcept
{
	EtcdDb &e = etcd_self(db);
	if (int err = etcd_unusable(e))
		return etcd_fail(e, err);
	std::string_view k;
	if (flags != 0 || !etcd_bytes(*key, k))
		return etcd_fail(e, EINVAL);
	return etcd_guarded(e, [&] {
		std::optional<std::string> found;
		if (const std::optional<std::string> *written = etcd_group_write(e, k)) {
			found = *written;
		} else if (int err = etcd_read(e, k, found)) {
			return etcd_fail(e, err);
		}
		if (!found)
			return 1;
		e.data_out = std::move(*found);
		*data = DBT{e.data_out.data(), e.data_out.size()};
		return 0;
	});
}

// An insert-only store: a transaction that puts the record only while
// the key has no creation revision.  When an earlier attempt may have been
// carried out, the retry also reads the record back: the store is its own
// if the record holds exactly these bytes, unchanged since it was created
// after the last revision this handle saw before the first attempt.
int insert(EtcdDb &e, std::string_view key, std::string_view data)
{
	std::string cluster_key = e.keys.record(key);
	int64_t seen = e.client.seen_revision();
	Json reply;
	bool uncertain = false;
	int err = e.client.call("/v3/kv/txn", [&](bool retry) {
		Json failure = retry ? Json::array({range_operation(cluster_key)}) : Json::array();
		return txn_request(Json::array({created_at(cluster_key, 0)}),
			Json::array({put_operation(cluster_key, data)}), std::move(failure)).dump();
	}, reply, &uncertain);
	if (err != 0)
		return etcd_fail(e, err);
	if (flag_of(reply, "succeeded"))
		return 0;
	if (!uncertain)
		return 1;
	std::vector<EtcdRecord> found;
	if (int bad = records_of_response(reply, 0, found))
		return etcd_fail(e, bad);
	bool own = found.size() == 1 && found[0].value == data && found[0].version == 1 &&
		found[0].create_revision > seen;
	return own ? 0 : 1;
}

int replace(EtcdDb &e, std::string_view key, std::string_view data)
{
	Json reply;
	int err = e.client.call("/v3/kv/put", put_request(e.keys.record(key), data), reply);
	return err == 0 ? 0 : etcd_fail(e, err);
}

// Whether the record under key existed at revision: asked when a delete
// whose first attempt may have been carried out finds nothing to delete.
int existed_at(EtcdDb &e, const std::string &cluster_key, int64_t revision, bool &existed)
{
	Json reply;
	int err = e.client.call("/v3/kv/range", range_request(cluster_key, {}, 1, revision), reply);
	if (err == ENODATA)  // compacted past revision: the outcome cannot be told
		return EIO;
	if (err != 0)
		return err;
	existed = count_of(reply, "count") > 0;
	return 0;
}

int etcd_put(const DB *db, DBT *key, const DBT *data, unsigned int flags) noexcept
{
	EtcdDb &e = etcd_self(db);
	if (int err = etcd_unusable(e))
		return etcd_fail(e, err);
	if (e.readonly)
		return etcd_fail(e, EPERM);
	std::string_view k, d;
	if ((flags != 0 && flags != DB_PUT_NOOVERWRITE) || !etcd_bytes(*key, k) || !etcd_bytes(*data, d))
		return fail_write(e, EINVAL);
	bool insert_only = flags == DB_PUT_NOOVERWRITE;
	if (!fits(e, k, d.size(), insert_only ? 3 : 1))
		return fail_write(e, E2BIG);
	int status = etcd_guarded(e, [&] {
		if (e.group.open)
			return etcd_group_put(e, k, d, insert_only);
		return insert_only ? insert(e, k, d) : replace(e, k, d);
	});
	if (status < 0)
		return fail_write(e, errno);
	if (status == 0)
		etcd_walk_forget_read_ahead(e);
	return status;
}

int etcd_del(const DB *db, const DBT *key, unsigned int flags) noexcept
{
	EtcdDb &e = etcd_self(db);
	if (int err = etcd_unusable(e))
		return etcd_fail(e, err);
	if (e.readonly)
		return etcd_fail(e, EPERM);
	std::string_view k;
	if (flags != 0 || !etcd_bytes(*key, k))
		return fail_write(e, EINVAL);
	if (!fits(e, k, 0, 2))
		return fail_write(e, E2BIG);
	if (e.group.open) {
		int status = etcd_guarded(e, [&] { return etcd_group_del(e, k); });
		if (status < 0)
			return fail_write(e, errno);
		if (status == 0)
			etcd_walk_forget_read_ahead(e);
		return status;
	}
	return etcd_guarded(e, [&] {
		std::string cluster_key = e.keys.record(k);
		int64_t seen = e.client.seen_revision();
		Json reply;
		bool uncertain = false;
		if (int err = e.client.call("/v3/kv/deleterange", delete_request(cluster_key), reply, &uncertain))
			return etcd_fail(e, err);
		bool deleted = count_of(reply, "deleted") > 0;
		if (!deleted && uncertain) {
			if (int err = existed_at(e, cluster_key, seen, deleted))
				return etcd_fail(e, err);
		}
		if (!deleted)
			return 1;
		etcd_walk_forget_read_ahead(e);
		return 0;
	});
}

// Everything acknowledged is already on a quorum's disks.
int etcd_sync(const DB *db, unsigned int flags) noexcept
{
	EtcdDb &e = etcd_self(db);
	return flags == 0 ? 0 : etcd_fail(e, EINVAL);
}

// A cluster has no descriptor to give.
int etcd_fd(const DB *db) noexcept
{
	return etcd_fail(etcd_self(db), ENOTSUP);
}

}  // namespace

// Commits an open group and frees the handle.
int etcd_close(DB *db) noexcept
{
	EtcdDb *e = &etcd_self(db);
	int status = e->group.open ? etcd_group_commit(*e) : 0;
	int err = errno;
	delete e;
	if (status != 0)
		errno = err;
	return status;
}

void etcd_fill_slots(EtcdDb &e) noexcept
{
	e.db.type = DB_BTREE;
	e.db.close = etcd_close;
	e.db.del = etcd_del;
	e.db.get = etcd_get;
	e.db.put = etcd_put;
	e.db.seq = etcd_seq;
	e.db.sync = etcd_sync;
	e.db.internal = static_cast<db_state *>(&e);
	e.db.fd = etcd_fd;
}

int etcd_fail(EtcdDb &e, int err) noexcept
{
	e.failed = 1;
	errno = err;
	return -1;
}

bool etcd_bytes(const DBT &dbt, std::string_view &out) noexcept
{
	if (dbt.data == nullptr && dbt.size != 0)
		return false;
	out = dbt.size != 0 ? std::string_view(static_cast<const char *>(dbt.data), dbt.size) : std::string_view();
	return true;
}

int etcd_read(EtcdDb &e, std::string_view key, std::optional<std::string> &out,
	int64_t *mod_revision)
{
	Json reply;
	if (int err = e.client.call("/v3/kv/range", range_request(e.keys.record(key)), reply))
		return err;
	std::vector<EtcdRecord> found;
	if (int err = records_of(reply, found))
		return err;
	if (mod_revision != nullptr)
		*mod_revision = found.empty() ? 0 : found[0].mod_revision;
	if (found.empty())
		out.reset();
	else
		out = std::move(found[0].value);
	return 0;
}

