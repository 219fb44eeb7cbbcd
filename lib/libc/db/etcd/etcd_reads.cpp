// SPDX-License-Identifier: MIT
// The reads: of one record, of a batch of records, of their count and of
// the marker.  Which revision a read names is the caller's (the group's,
// the walk's, or now).  A read made now is one transaction of two
// ranges, what is read and the marker, so that it is known to have read
// the generation the marker named at that revision: a group past one
// transaction of another handle may have published a generation of its
// own since the handle last looked (etcd_rebuild.cpp), and the records
// of the one before are then gone.  Such a read follows the marker and
// is made again.  A read at a revision needs no marker: the one the
// handle knew was the prefix's then.  Inside a read group a read that
// finds its revision compacted away fails the group.
#include "etcd_handle.h"
#include "etcd_tuning.h"

namespace {

// What a read's failure does to an open read group: a revision compacted
// away is the loss of its snapshot.
int loss(EtcdDb &e, int err) noexcept
{
	if (err == ENODATA && e.readonly && e.group.open())
		e.group.fail(err);
	return err;
}

// Reads now the range range_of() makes from the handle's keys, and the
// marker, in one transaction: sets answer to the range's answer and
// revision to the revision read at.  A marker that moved is followed.
int read_now(EtcdDb &e, const std::function<Json()> &range_of, Json &answer, int64_t &revision)
{
	if (e.staging.on) {
		if (int err = e.client.call("/v3/kv/range", range_of(), Effect::read, answer))
			return err;
		revision = revision_of(answer);
		return 0;
	}
	for (int moves = 0; moves < etcd_tuning::most_read_moves; moves++) {
		Json ops = Json::array({{{"request_range", range_of()}}, range_operation(e.keys.marker())});
		Json reply;
		if (int err = e.client.call("/v3/kv/txn", txn_request(Json::array(), std::move(ops), Json::array()),
			    Effect::read, reply))
			return err;
		std::vector<EtcdRecord> marker;
		const Json *range = range_of_response(reply, 0);
		if (range == nullptr || records_of_response(reply, 1, marker) != 0)
			return EIO;
		if (!etcd_marker_moved(e, marker)) {
			answer = *range;
			revision = revision_of(reply);
			return revision > 0 ? 0 : EIO;
		}
		if (e.rebuild.on)
			return EAGAIN;  // the build's generation was given up by another's publication
		if (int err = etcd_adopt_marker(e, marker))
			return err;
	}
	return EAGAIN;
}

// Reads at most limit keys from first up to end at revision: over gRPC,
// or through the gateway, from the answer's text.
int read_at_revision(
	EtcdDb &e, const std::string &first, const std::string &end, int64_t limit, int64_t revision, RangeAnswer &out)
{
	int err = 0;
	if (e.client.range_over_grpc(first, end, limit, revision, out, err))
		return loss(e, err);
	if (int err = e.client.call_for_text("/v3/kv/range", range_request(first, end, limit, revision)))
		return loss(e, err);
	return decode_range_answer(e.client.answer(), out);
}

int answer_of(const Json &range, int64_t revision, RangeAnswer &out)
{
	out = RangeAnswer();
	out.more = flag_of(range, "more");
	out.count = count_of(range, "count");
	out.revision = revision;
	return records_of(range, out.records);
}

}  // namespace

int etcd_read(EtcdDb &e, std::string_view key, std::optional<std::string> &out, int64_t *mod_revision)
{
	int64_t revision = etcd_read_revision(e);
	std::vector<EtcdRecord> found;
	if (revision != 0) {
		Json reply;
		std::string request = range_request(e.keys.record(key), {}, 0, revision).dump();
		if (int err = e.client.call("/v3/kv/range", request, Effect::read, reply, e.client.deadline()))
			return loss(e, err);
		if (records_of(reply, found) != 0)
			return EIO;
	} else {
		Json answer;
		if (int err = read_now(
			    e, [&] { return range_request(e.keys.record(key)); }, answer, revision))
			return err;
		if (records_of(answer, found) != 0)
			return EIO;
		etcd_note_read(e, revision);
	}
	if (mod_revision != nullptr)
		*mod_revision = found.empty() ? 0 : found[0].mod_revision;
	if (found.empty())
		out.reset();
	else
		out = std::move(found[0].value);
	return 0;
}

int etcd_read_records(EtcdDb &e, const EtcdStart &start, int64_t limit, int64_t revision, RangeAnswer &out)
{
	auto first = [&] {
		switch (start.from) {
		case EtcdStart::at:
			return e.keys.record(start.key);
		case EtcdStart::after:
			return e.keys.after(start.key);
		case EtcdStart::first:
			break;
		}
		return e.keys.first();
	};
	if (revision != 0)
		return read_at_revision(e, first(), e.keys.end(), limit, revision, out);
	Json answer;
	if (int err = read_now(
		    e, [&] { return range_request(first(), e.keys.end(), limit); }, answer, revision))
		return err;
	etcd_note_read(e, revision);
	return answer_of(answer, revision, out);
}

int etcd_read_range(
	EtcdDb &e, const std::string &first, const std::string &end, int64_t limit, int64_t revision, RangeAnswer &out)
{
	return read_at_revision(e, first, end, limit, revision, out);
}

int etcd_read_marker(EtcdDb &e, std::vector<EtcdRecord> &found, int64_t *revision)
{
	Json reply;
	if (int err = e.client.call("/v3/kv/range", range_request(e.keys.marker()), Effect::read, reply))
		return err;
	found.clear();
	if (records_of(reply, found) != 0)
		return EIO;
	if (revision != nullptr)
		*revision = revision_of(reply);
	return 0;
}

bool etcd_marker_moved(const EtcdDb &e, const std::vector<EtcdRecord> &found) noexcept
{
	if (e.staging.on)
		return !found.empty();
	return found.size() != 1 || found[0].value != e.marker;
}

int etcd_follow_marker(EtcdDb &e, int64_t *revision)
{
	std::vector<EtcdRecord> found;
	if (int err = etcd_read_marker(e, found, revision))
		return err;
	return etcd_marker_moved(e, found) ? etcd_adopt_marker(e, found) : 0;
}
