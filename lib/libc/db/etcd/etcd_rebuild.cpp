// SPDX-License-Identifier: MIT
// Groups past one transaction.  A write group on the database's
// generation that outgrows one cluster transaction goes on in a
// generation of its own, GEN (random), built with the records of the
// database at the group's revision (or, before its first read, at the
// revision of the copy) less those the group wrote, then the group's own
// writes: from there it goes on as a staged database's group does,
// writing out what does not fit, reading its generation now (no other
// handle writes it) and comparing nothing.  Every write of the build is
// on the condition that the marker is still the one the handle knew when
// it began.  Before any record of GEN, the build record PREFIX\0b GEN
// says that a build of GEN is under way, or was (db_check tells its keys
// from damage by it).
//
// The commit publishes GEN in one transaction, on the conditions that
// the marker is still that one and that neither it nor any record of the
// database changed since the copy's revision: every change of the
// records puts the marker (etcd_records.cpp), so that its mod revision is
// that of the prefix's last change, a delete's too, and the compare of
// the records' range catches the stores of versions that do not.  It
// writes the marker of layout 3 naming GEN and removes every other
// generation, the records of layout 1 and every build record.  When a
// condition fails, nothing of the group is applied: the commit fails
// with EAGAIN.  Handles that have the prefix open find the new marker at
// their next write or read made now, and follow it (etcd_reads.cpp).
//
// What each end leaves: published, GEN is the database's; refused,
// rolled back or failed, the build's keys are removed; a publication
// that timed out (ETIMEDOUT) leaves them, as they may be the database's
// now.  A builder killed outright leaves GEN and its build record, which
// no handle reads, until the next publication of the prefix, of a build
// or a staged database, removes them.
#include "etcd_handle.h"
#include "etcd_tuning.h"

#include <utility>

namespace {

// Puts the handle back on the generation the marker names.
void restore(EtcdDb &e) noexcept
{
	EtcdRebuild &r = e.rebuild;
	e.keys = r.published;
	e.format = r.format;
	e.generation = r.generation;
	r.on = false;
	e.walk.revision = 0;
}

// The revision the copy reads at: the group's, or now's, read with the
// marker, which the group's reads then take too.
int copy_revision(EtcdDb &e, int64_t &revision)
{
	if (e.grouped.revision == 0) {
		if (int err = etcd_follow_marker(e, &e.grouped.revision))
			return err;
	}
	revision = e.grouped.revision;
	return 0;
}

// Writes ops, puts of the build, and empties it.
int write_out(EtcdDb &e, Json &ops)
{
	if (ops.empty())
		return 0;
	EtcdWritten out;
	int err = etcd_write(e, Json::array(), std::exchange(ops, Json::array()), EtcdGuard::generation, out);
	if (err != 0)
		return err;
	return out.applied ? 0 : EAGAIN;
}

// Copies the records from, at revision, into the build's keys, but those
// the group wrote, in writes that each fit one transaction.
int copy_records(EtcdDb &e, const EtcdKeys &from, int64_t revision)
{
	size_t most_puts = e.client.max_txn_ops() - 2;  // beside the receipt, in a nested transaction
	size_t most_bytes = e.client.max_request_bytes() - request_overhead - etcd_receipt_bytes(e);
	Json ops = Json::array();
	size_t bytes = 0;
	std::string first = from.first();
	for (;;) {
		RangeAnswer batch;
		if (int err = etcd_read_range(e, first, from.end(), etcd_tuning::copy_batch, revision, batch))
			return err;
		for (const EtcdRecord &r : batch.records) {
			std::string_view key = from.record_key_of(r.key);
			if (e.grouped.writes.find(key) != e.grouped.writes.end())
				continue;
			size_t weight = e.keys.first().size() + key.size() + r.value.size() + operation_overhead;
			if (!ops.empty() && (ops.size() == most_puts || bytes + weight > most_bytes)) {
				if (int err = write_out(e, ops))
					return err;
				bytes = 0;
			}
			ops.push_back(put_operation(e.keys.record(key), r.value));
			bytes += weight;
		}
		if (!batch.more || batch.records.empty())
			return write_out(e, ops);
		first = batch.records.back().key + '\0';
	}
}

}  // namespace

int etcd_rebuild_begin(EtcdDb &e)
{
	int64_t revision = 0;
	if (int err = copy_revision(e, revision))
		return err;
	std::string generation = etcd_random_hex();
	e.rebuild = EtcdRebuild{true, e.keys, e.format, e.generation, revision};
	e.keys.use_generation(generation);
	e.generation = generation;
	e.format = 3;
	Json build = Json::array({put_operation(e.keys.build(generation), etcd_build_value)});
	if (int err = write_out(e, build))
		return err;
	return copy_records(e, e.rebuild.published, revision);
}

int etcd_rebuild_publish(EtcdDb &e)
{
	const EtcdRebuild &r = e.rebuild;
	const EtcdKeys &k = e.keys;
	std::string marker = etcd_new_marker(e.generation, 3);
	Json compare = Json::array({unchanged_since(k.marker(), r.revision),
		unchanged_since(r.published.first(), r.revision, r.published.end())});
	Json ops = Json::array({put_operation(k.marker(), marker), delete_operation(k.builds_first(), k.builds_end()),
		delete_operation(k.layout1_first(), k.layout1_end()),
		delete_operation(k.generations_first(), k.first()), delete_operation(k.end(), k.generations_end())});
	EtcdWritten out;
	int err = etcd_write(e, std::move(compare), std::move(ops), EtcdGuard::generation, out);
	if (err == 0 && out.applied) {
		e.rebuild.on = false;
		e.marker = marker;
		e.walk.revision = 0;
		return 0;
	}
	if (err == ETIMEDOUT) {
		// Perhaps published: the build's keys are not the handle's to
		// remove, and the handle's next read or write finds the marker.
		restore(e);
		return err;
	}
	etcd_rebuild_drop(e);
	if (err == 0 && out.moved)
		etcd_follow_marker(e);
	return err != 0 ? err : EAGAIN;
}

int etcd_rebuild_drop(EtcdDb &e) noexcept
{
	if (!e.rebuild.on)
		return 0;
	EtcdKeys built = e.keys;
	std::string generation = e.generation;
	restore(e);
	try {
		EtcdWritten out;
		return etcd_write(e, Json::array(),
			Json::array({delete_operation(built.first(), built.end()),
				delete_operation(built.build(generation))}),
			EtcdGuard::none, out);
	} catch (...) {
		return errno_of_exception();
	}
}
