// SPDX-License-Identifier: MIT
// Groups: the stores and deletes between db_begin and db_commit are kept
// in the handle and sent as one write (etcd_records.cpp), so the commit
// takes effect at most once.  Every read of the group is made at the
// revision of its first, so that the group sees one state of the cluster
// with its own changes laid over it.  A status a store or delete of the
// group reported rests on what the cluster held for its key then (the
// group's reads); the write's conditions are that none of those keys has
// changed since, and then all of the group is applied at one revision.
// Otherwise none of it is, and the commit fails with EAGAIN.  A store
// that replaces reports 0 whatever the key held, so its key is not
// compared.  The kit's Group holds the failed-group rule.
//
// A group that outgrows one transaction goes on in a generation of its
// own, which the commit publishes (etcd_rebuild.cpp).
//
// A staged handle's group compares nothing: no other handle writes its
// generation.  One begun while the staged database is empty may grow
// past one transaction: when the next store or delete would not fit,
// what the group holds is written out first, as a write of its own, and
// the group goes on empty.  Nothing of it can be seen before db_publish,
// and undoing it is emptying the generation again.  A build's group
// writes out the same way.
//
// A read group, on a read-only handle, reads at the revision of
// db_begin, read then with the marker; a read that finds that revision
// compacted away fails the group with ENODATA (etcd_reads.cpp).
#include "etcd_handle.h"

#include <cassert>

namespace {

// What the request weighs for a key the commit names.
size_t key_weight(const EtcdDb &e, std::string_view key)
{
	return e.keys.first().size() + key.size() + operation_overhead;
}

// Whether the group writes a generation no marker names: a staged
// database's, or its own build's.  Such a group compares nothing of what
// it read: no other handle writes its generation.
bool own_generation(const EtcdDb &e)
{
	return e.staging.on || e.rebuild.on;
}

// Whether the reads of the group are compared at its commit.
bool compares_reads(const EtcdDb &e)
{
	return !own_generation(e);
}

// Whether the group can take one more write of data under key, within
// the cluster's limits on operations and request size.  The commit is a
// transaction nested in the one that compares the receipt, and the
// cluster counts that one's operation against their limit; beside the
// writes it puts the receipt and, on the database's generation, the
// marker, and beside the reads it compares the marker (etcd_records.cpp).
bool room_for(const EtcdDb &e, std::string_view key, size_t data_size, bool reads_cluster)
{
	const EtcdGroup &g = e.grouped;
	bool new_write = g.writes.find(key) == g.writes.end();
	bool new_read = reads_cluster && compares_reads(e) && g.reads.find(key) == g.reads.end();
	size_t ops = e.client.max_txn_ops() - 1;
	size_t beside_writes = own_generation(e) ? 1 : 2;
	if (g.writes.size() + new_write + beside_writes > ops || g.reads.size() + new_read + 1 > ops)
		return false;
	size_t weight = request_overhead + etcd_receipt_bytes(e) + g.request_bytes + 2 * key_weight(e, key) + data_size;
	return weight <= e.client.max_request_bytes();
}

// Whether key holds a record as the group sees it; reads the cluster, and
// notes what it held, for a key the group has not written.
int exists_for_group(EtcdDb &e, std::string_view key, bool &found)
{
	EtcdGroup &g = e.grouped;
	if (auto it = g.writes.find(key); it != g.writes.end()) {
		found = it->second.has_value();
		return 0;
	}
	std::optional<std::string> record;
	int64_t mod_revision = 0;
	if (int err = etcd_read(e, key, record, &mod_revision))
		return err;
	if (compares_reads(e) && g.reads.emplace(std::string(key), mod_revision).second)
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
	EtcdGroup &g = e.grouped;
	auto [it, added] = g.writes.try_emplace(std::string(key));
	if (!added)
		g.request_bytes -= write_weight(e, key, it->second);
	it->second = std::move(data);
	g.request_bytes += write_weight(e, key, it->second);
}

// A build compares none of the group's reads: the request weighs its
// writes alone.
void forget_reads(EtcdDb &e)
{
	EtcdGroup &g = e.grouped;
	g.reads.clear();
	g.request_bytes = 0;
	for (const auto &[key, data] : g.writes)
		g.request_bytes += write_weight(e, key, data);
}

void clear(EtcdGroup &g)
{
	g.writes.clear();
	g.reads.clear();
	g.request_bytes = 0;
	g.revision = 0;
}

// Sends what the group holds as one write: 0, EAGAIN when its conditions
// failed or the marker moved (which the handle then follows, unless it
// builds), or an errno.
int send(EtcdDb &e)
{
	EtcdGroup &g = e.grouped;
	if (g.writes.empty())
		return 0;
	Json compare = Json::array(), ops = Json::array();
	for (const auto &[key, mod_revision] : g.reads)
		compare.push_back(changed_at(e.keys.record(key), mod_revision));
	for (const auto &[key, data] : g.writes) {
		std::string cluster_key = e.keys.record(key);
		ops.push_back(data ? put_operation(cluster_key, *data) : delete_operation(cluster_key));
	}
	EtcdGuard guard = own_generation(e) ? EtcdGuard::generation : EtcdGuard::records;
	EtcdWritten out;
	if (int err = etcd_write(e, std::move(compare), std::move(ops), guard, out))
		return err;
	if (out.moved && !e.rebuild.on)
		etcd_follow_marker(e);
	return out.applied ? 0 : EAGAIN;
}

// Writes out what a group of its own generation holds, to make room.
int spill(EtcdDb &e)
{
	int err = send(e);
	e.grouped.writes.clear();
	e.grouped.request_bytes = 0;
	e.staging.spilled = e.staging.on;
	return err;
}

// Makes room for a write of data under key: a group on the database's
// generation that outgrows one transaction goes on in a build of its own
// (etcd_rebuild.cpp), and a group of its own generation writes out what
// it holds; E2BIG for a staged database's group begun on records, which
// cannot be undone so, or a write that fits no request.
int make_room(EtcdDb &e, std::string_view key, size_t data_size, bool reads_cluster)
{
	if (room_for(e, key, data_size, reads_cluster))
		return 0;
	if (e.staging.on && !e.staging.group_spills)
		return E2BIG;
	if (!own_generation(e)) {
		if (int err = etcd_rebuild_begin(e))
			return err;
		forget_reads(e);
	}
	if (!room_for(e, key, data_size, reads_cluster) && !e.grouped.writes.empty()) {
		if (int err = spill(e))
			return err;
	}
	return room_for(e, key, data_size, reads_cluster) ? 0 : E2BIG;
}

// Sends what the group holds: as one write, or, for a build, written out
// and published.
int commit_writes(EtcdDb &e)
{
	if (!e.rebuild.on)
		return send(e);
	if (int err = spill(e))
		return err;
	return etcd_rebuild_publish(e);
}

// Undoes what a staged group wrote out: the generation, empty when the
// group began, is emptied.  A failure leaves the staged database's
// contents unknown, and db_publish refuses it.
int undo_spills(EtcdDb &e) noexcept
{
	if (!e.staging.spilled)
		return 0;
	e.staging.spilled = false;
	int err = 0;
	try {
		EtcdWritten out;
		err = etcd_write(e, Json::array(), Json::array({delete_operation(e.keys.first(), e.keys.end())}),
			EtcdGuard::generation, out);
	} catch (...) {
		err = errno_of_exception();
	}
	// A database of the name came to exist: its creation removed the
	// generation.
	if (err == EEXIST)
		err = 0;
	if (err != 0)
		e.staging.lost = err;
	else
		e.staging.empty = true;
	return err;
}

// Ends the open group, committing it when commit_it is true and it has
// not failed: 0 or an errno.
int end_group(EtcdDb &e, bool commit_it) noexcept
{
	int err = 0;
	if (commit_it && !e.group.failed()) {
		try {
			err = commit_writes(e);
		} catch (...) {
			err = errno_of_exception();
		}
	}
	int failure = e.group.end();
	clear(e.grouped);
	etcd_walk_forget_read_ahead(e);
	if (commit_it && failure != 0)
		err = failure;
	int undone = !commit_it || err != 0 ? undo_spills(e) : 0;
	if (e.rebuild.on)
		etcd_rebuild_drop(e);
	e.staging.spilled = false;
	e.staging.group_spills = false;
	if (err == 0 && !commit_it)
		err = undone;
	return err;
}

// A read group: the revision its reads are made at is that of db_begin,
// read now with the marker.
int begin_read_group(EtcdDb &e)
{
	int64_t revision = 0;
	if (int err = etcd_follow_marker(e, &revision))
		return err;
	e.group.begin();
	e.grouped.revision = revision;
	return 0;
}

}  // namespace

int etcd_group_put(EtcdDb &e, std::string_view key, std::string_view data, bool insert, int &status)
{
	assert(e.group.open() && !e.group.failed());
	if (int err = make_room(e, key, data.size(), insert))
		return err;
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
	assert(e.group.open() && !e.group.failed());
	if (int err = make_room(e, key, 0, true))
		return err;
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
	if (!e.group.open())
		return nullptr;
	auto it = e.grouped.writes.find(key);
	return it != e.grouped.writes.end() ? &it->second : nullptr;
}

// A store or delete of the open group failed: the group is undone, and
// every later call fails with ECANCELED until its commit, which fails
// with the failure's errno.
void EtcdDb::undo_group() noexcept
{
	clear(grouped);
	etcd_walk_forget_read_ahead(*this);
	undo_spills(*this);
	if (rebuild.on)
		etcd_rebuild_drop(*this);
}

int etcd_group_commit(EtcdDb &e) noexcept
{
	return end_group(e, true);
}

int64_t etcd_read_revision(const EtcdDb &e) noexcept
{
	return e.group.open() && !own_generation(e) ? e.grouped.revision : 0;
}

void etcd_note_read(EtcdDb &e, int64_t revision) noexcept
{
	if (e.group.open() && !own_generation(e) && e.grouped.revision == 0)
		e.grouped.revision = revision;
}

Outcome EtcdDb::begin()
{
	etcd_walk_forget_read_ahead(*this);
	if (readonly)
		return Outcome::of_errno(begin_read_group(*this));
	group.begin();
	staging.group_spills = staging.on && staging.empty;
	return Outcome::done();
}

Outcome EtcdDb::commit() noexcept
{
	return Outcome::of_errno(end_group(*this, true));
}

Outcome EtcdDb::rollback() noexcept
{
	return Outcome::of_errno(end_group(*this, false));
}
