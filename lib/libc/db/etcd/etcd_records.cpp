// SPDX-License-Identifier: MIT
// What the record calls send to the cluster: a read of one record, and
// writes.  Every write takes effect at most once, and its caller learns
// exactly whether it did, however the network loses, delays or repeats
// requests.
//
// A writing handle owns one receipt key, PREFIX\0h ID (ID random), whose
// value names the handle's last write call that took effect and its
// outcome: "N+" (call N's conditions held and its operations were
// applied) or "N-" (they did not hold; nothing was applied).  Write call
// N, knowing the receipt's mod revision R, sends every attempt as
//
//   if receipt.mod == R
//     then  if CONDITIONS then OPS, receipt = "N+" else receipt = "N-"
//     else  read the receipt
//
// (with no conditions, OPS and "N+" directly).  Invariants:
// - Only a copy whose comparison holds changes anything, and the first
//   one that does changes the receipt's mod revision, which never comes
//   back: every other copy of every attempt comparing R, sent or still
//   in flight in a paused member, fails its comparison for ever.
// - What the call reports comes from the cluster: the answer of the copy
//   that took effect, or, when its answer was lost, the receipt a later
//   copy reads: "N+" or "N-" is call N's own outcome.  A receipt of an
//   earlier call means call N has not taken effect: it is sent again
//   against the receipt as it is now.
// - A call that ends without either (the deadline passed) fails with
//   ETIMEDOUT: it may take effect later, until the handle's next write
//   call decides R or the handle's close removes the receipt key (a
//   comparison with a missing key fails), or not at all.
// - The receipt key is created, empty of any call, before the first
//   write; creating it is the one request whose late copy could repeat
//   (after the handle has dropped the key), and it carries no record.
// - Every write of the records of a database has a condition beside its
//   own, that the marker is the one the handle knows, and puts the marker
//   again, unchanged: a group past one transaction of another handle,
//   published meanwhile, makes the write apply nothing, and the handle
//   follows the new marker and makes the write again as a call of its
//   own (etcd_write_records); and the marker's mod revision is that of
//   the prefix's last change, which such a publication compares
//   (etcd_rebuild.cpp).  The writes of a build's own generation compare
//   the marker and put nothing of it.
// - A staged handle's writes have one condition, that no marker exists:
//   none of them can take effect once a database of the name exists, and
//   one that finds a marker fails with EEXIST.  Its close removes the
//   records of its generation with the receipt, in a request whose late
//   copy removes nothing anyone sees: the generation is the handle's
//   alone, and no marker names it.
#include "etcd_handle.h"
#include "etcd_tuning.h"

#include <sys/random.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr size_t id_bytes = 16;
constexpr size_t receipt_value_bytes = 24;

struct Receipt {
	uint64_t call = 0;
	bool applied = false;
};

std::string receipt_value(uint64_t call, bool applied)
{
	return std::to_string(call) + (applied ? '+' : '-');
}

bool parse_receipt(const std::string &value, Receipt &out)
{
	if (value.empty() || (value.back() != '+' && value.back() != '-'))
		return false;
	out.applied = value.back() == '+';
	char *end = nullptr;
	out.call = std::strtoull(value.c_str(), &end, 10);
	return end == value.c_str() + value.size() - 1;
}

}  // namespace

std::string etcd_random_hex()
{
	unsigned char bytes[id_bytes] = {};
	if (getrandom(bytes, sizeof bytes, 0) != sizeof bytes)
		throw std::bad_alloc();
	std::string out;
	char hex[3];
	for (unsigned char b : bytes) {
		std::snprintf(hex, sizeof hex, "%02x", b);
		out += hex;
	}
	return out;
}

namespace {

std::string receipt_key(const EtcdDb &e)
{
	return e.keys.receipt(e.receipt.id);
}

// Creates the receipt key, holding no call, and learns its mod revision.
int create_receipt(EtcdDb &e)
{
	std::string key = receipt_key(e);
	Json request = txn_request(Json::array({created_at(key, 0)}),
		Json::array({put_operation(key, receipt_value(0, true))}), Json::array({range_operation(key)}));
	e.receipt.sent = true;
	Json reply;
	if (int err = e.client.call("/v3/kv/txn", request, Effect::guarded_write, reply))
		return err;
	if (flag_of(reply, "succeeded")) {
		e.receipt.mod_revision = revision_of(reply);
	} else {
		std::vector<EtcdRecord> found;
		if (records_of_response(reply, 0, found) != 0 || found.size() != 1)
			return EIO;
		e.receipt.mod_revision = found[0].mod_revision;
	}
	return e.receipt.mod_revision > 0 ? 0 : EIO;
}

Json attempt_of(const EtcdDb &e, uint64_t call, const Json &compare, const Json &ops)
{
	std::string key = receipt_key(e);
	Json success = ops;
	success.push_back(put_operation(key, receipt_value(call, true)));
	if (!compare.empty())
		success = Json::array({txn_operation(compare, std::move(success),
			Json::array(
				{put_operation(key, receipt_value(call, false)), range_operation(e.keys.marker())}))});
	return txn_request(Json::array({changed_at(key, e.receipt.mod_revision)}), std::move(success),
		Json::array({range_operation(key)}));
}

// Whether the marker is another now than the one the handle knows: a
// write that did not apply asks, to tell why.  A staged handle's writes
// fail for a marker alone, which etcd_write tells.
int marker_moved_now(EtcdDb &e, bool &moved)
{
	std::vector<EtcdRecord> found;
	if (e.staging.on)
		return 0;
	if (int err = etcd_read_marker(e, found))
		return err;
	moved = etcd_marker_moved(e, found);
	return 0;
}

// The outcome of an attempt whose comparison held.
int outcome_of_success(EtcdDb &e, const Json &reply, bool nested, EtcdWritten &out)
{
	e.receipt.mod_revision = revision_of(reply);
	if (!nested) {
		out.applied = true;
	} else {
		const Json *inner = txn_of_response(reply, 0);
		if (inner == nullptr)
			return EIO;
		out.applied = flag_of(*inner, "succeeded");
		std::vector<EtcdRecord> found;
		if (!out.applied && records_of_response(*inner, 1, found) != 0)
			return EIO;
		out.moved = !out.applied && !e.staging.on && etcd_marker_moved(e, found);
	}
	return e.receipt.mod_revision > 0 ? 0 : EIO;
}

// The rounds of write call number call; sent tells whether a request
// went out.
int write_rounds(EtcdDb &e, uint64_t call, const Json &compare, const Json &ops, EtcdWritten &out, bool &sent)
{
	EtcdClient::Deadline until = e.client.deadline();
	for (int round = 0; round < etcd_tuning::most_write_rounds; round++) {
		std::string body = attempt_of(e, call, compare, ops).dump();
		Json reply;
		sent = true;
		if (int err = e.client.call("/v3/kv/txn", body, Effect::guarded_write, reply, until))
			return err;
		if (flag_of(reply, "succeeded"))
			return outcome_of_success(e, reply, !compare.empty(), out);
		std::vector<EtcdRecord> found;
		Receipt receipt;
		if (records_of_response(reply, 0, found) != 0 || found.size() != 1 ||
			!parse_receipt(found[0].value, receipt) || receipt.call > call)
			return EIO;  // the receipt key was removed or changed under the handle
		e.receipt.mod_revision = found[0].mod_revision;
		if (receipt.call == call) {
			out.applied = receipt.applied;
			return out.applied || compare.empty() ? 0 : marker_moved_now(e, out.moved);
		}
	}
	return EIO;
}

// The conditions and operations of a write of the handle, with those of
// its guard: on a staged handle, that no marker exists; else that the
// marker is the one the handle knows, and, for a change of the records,
// the marker touched, so that its mod revision is that of the prefix's
// last change.
void add_guard(const EtcdDb &e, EtcdGuard guard, Json &compare, Json &ops)
{
	if (e.staging.on) {
		compare.push_back(created_at(e.keys.marker(), 0));
		return;
	}
	compare.push_back(holds(e.keys.marker(), e.marker));
	if (guard == EtcdGuard::records)
		ops.push_back(put_operation(e.keys.marker(), e.marker));
}

}  // namespace

int etcd_write(EtcdDb &e, Json compare, Json ops, EtcdGuard guard, EtcdWritten &out)
{
	assert(!e.readonly);
	assert(!e.staging.on || compare.empty());
	out = EtcdWritten();
	if (guard != EtcdGuard::none)
		add_guard(e, guard, compare, ops);
	if (e.receipt.id.empty())
		e.receipt.id = etcd_random_hex();
	if (e.receipt.mod_revision == 0) {
		if (int err = create_receipt(e))
			return err;
	}
	uint64_t call = ++e.receipt.calls;
	bool sent = false;
	int err;
	try {
		err = write_rounds(e, call, compare, ops, out, sent);
	} catch (const std::bad_alloc &) {
		err = sent ? ETIMEDOUT : ENOMEM;  // once sent, it may have been applied
	} catch (...) {
		err = sent ? ETIMEDOUT : EIO;
	}
	if (e.staging.on && sent)
		e.staging.empty = false;
	if (err == 0 && e.staging.on && !out.applied && guard != EtcdGuard::none)
		return EEXIST;
	return err;
}

int etcd_write_records(EtcdDb &e, const std::function<void(Json &, Json &)> &build, bool &applied)
{
	for (int moves = 0; moves < etcd_tuning::most_write_moves; moves++) {
		Json compare = Json::array(), ops = Json::array();
		build(compare, ops);
		EtcdWritten out;
		if (int err = etcd_write(e, std::move(compare), std::move(ops), EtcdGuard::records, out))
			return err;
		applied = out.applied;
		if (!out.moved)
			return 0;
		if (int err = etcd_follow_marker(e))
			return err;
	}
	return EAGAIN;
}

size_t etcd_receipt_bytes(const EtcdDb &e) noexcept
{
	size_t key = e.keys.marker().size() + 2 * id_bytes + operation_overhead;
	size_t guard = 3 * (e.keys.marker().size() + e.marker.size() + operation_overhead);
	return 4 * key + 2 * receipt_value_bytes + guard;
}

void etcd_drop_own_keys(EtcdDb &e) noexcept
{
	bool records = e.staging.on && !e.staging.empty;
	if (!e.receipt.sent && !records)
		return;
	try {
		Json ops = Json::array({delete_operation(receipt_key(e))});
		if (records)
			ops.push_back(delete_operation(e.keys.first(), e.keys.end()));
		Json reply;
		EtcdClient::Deadline until =
			std::min(e.client.deadline(), std::chrono::steady_clock::now() + etcd_tuning::longest_drop);
		e.client.call("/v3/kv/txn", txn_request(Json::array(), std::move(ops), Json::array()).dump(),
			Effect::guarded_write, reply, until);
	} catch (...) {
		// Left behind, the keys cost their bytes; no handle reads them.
	}
}
