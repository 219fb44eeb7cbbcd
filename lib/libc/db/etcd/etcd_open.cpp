// SPDX-License-Identifier: MIT
// Opening a name, the marker, closing a handle, and its legal states.  A prefix exists once its marker key does, and the marker says
// where its records lie: "ndbm etcd 1 OPENING" for layout 1, which every
// prefix created by an open has, "ndbm etcd 2 OPENING GEN" for layout 2,
// the generation GEN that a staged database was built in and published
// as (etcd_staged.cpp), and "ndbm etcd 3 OPENING GEN" for layout 3, the
// generation GEN that a group past one transaction was built in and
// published as (etcd_rebuild.cpp).  OPENING, random, names the opening
// (or the handle) that made it.  The marker is written when the prefix
// is created, along with the removal of any records left under the
// prefix in any layout (those of a staged database that was never
// published too), and never removed after: so no late copy of a creation
// takes effect.  Its value changes only when a group past one
// transaction is published, to layout 3, which versions of this library
// that never follow the marker refuse; every write of a record puts the
// same value again, so that the marker's mod revision is that of the
// prefix's last change (etcd_records.cpp).  One transaction settles
// O_CREAT and O_EXCL, so concurrent openers agree on who created the
// prefix: the marker's value tells, even when the answer to the first
// attempt was lost.  O_TRUNC of a prefix that was there is a write of its
// own (etcd_records.cpp), so that no late copy of it empties the prefix
// again.
#include "etcd_handle.h"

#include <cassert>
#include <fcntl.h>
#include <memory>

namespace {

const char marker_start[] = "ndbm etcd ";

struct Request {
	bool writable, create, exclusive, truncate;
};

// Runs the opening transaction: while the marker is missing, creation
// writes it and empties the prefix; otherwise the marker is read back.
// Sets created when this opening created the prefix.
int settle(EtcdDb &e, const Request &req, bool &created)
{
	EtcdKeys &k = e.keys;
	std::string marker = etcd_new_marker("");
	Json success = Json::array();
	if (req.create) {
		success.push_back(put_operation(k.marker(), marker));
		success.push_back(delete_operation(k.builds_first(), k.builds_end()));
		success.push_back(delete_operation(k.layout1_first(), k.layout1_end()));
		success.push_back(delete_operation(k.generations_first(), k.generations_end()));
	}
	Json failure = Json::array({range_operation(k.marker())});
	Json reply;
	int err = e.client.call("/v3/kv/txn", txn_request(Json::array({created_at(k.marker(), 0)}), success, failure),
		req.create ? Effect::guarded_write : Effect::read, reply);
	if (err != 0)
		return err;
	created = flag_of(reply, "succeeded");
	if (created) {
		e.marker = marker;
		return req.create ? 0 : ENOENT;
	}
	std::vector<EtcdRecord> found;
	if (int bad = records_of_response(reply, 0, found))
		return bad;
	if (int bad = etcd_adopt_marker(e, found))
		refuse_open(bad,
			bad == EINVAL ? "keys under the prefix that another program, or a later version of this "
					"library, wrote"
				      : nullptr);
	created = e.marker == marker;
	if (req.exclusive && !created)
		return EEXIST;
	return 0;
}

// Empties the prefix: a write of the handle's own.
int truncate(EtcdDb &e)
{
	bool applied = false;
	return etcd_write_records(
		e, [&](Json &, Json &ops) { ops.push_back(delete_operation(e.keys.first(), e.keys.end())); }, applied);
}

int open_into(EtcdDb &e, int open_flags)
{
	int access = open_flags & O_ACCMODE;
	if (access != O_RDONLY && access != O_WRONLY && access != O_RDWR)
		return EINVAL;
	Request req{access != O_RDONLY, (open_flags & O_CREAT) != 0,
		(open_flags & O_CREAT) != 0 && (open_flags & O_EXCL) != 0, (open_flags & O_TRUNC) != 0};
	if (req.truncate && !req.writable)
		return EINVAL;
	bool created = false;
	if (int err = settle(e, req, created))
		return err;
	e.readonly = !req.writable;
	return req.truncate && !created ? truncate(e) : 0;
}

}  // namespace

std::string etcd_new_marker(std::string_view generation, int format)
{
	std::string value = marker_start;
	value += generation.empty() ? "1 " : format == 3 ? "3 " : "2 ";
	value += etcd_random_hex();
	if (!generation.empty()) {
		value += ' ';
		value += generation;
	}
	return value;
}

int etcd_marker_of(const std::vector<EtcdRecord> &found, EtcdMarker &out)
{
	out = EtcdMarker();
	if (found.empty())
		return 0;
	if (found.size() != 1)
		return EIO;
	const std::string &value = found[0].value;
	size_t start = sizeof marker_start - 1;
	if (value.size() < start + 2 || value.compare(0, start, marker_start) != 0 || value[start + 1] != ' ')
		return EINVAL;
	std::string rest = value.substr(start + 2);
	size_t space = rest.find(' ');
	if (value[start] == '1' && space == std::string::npos) {
		out.format = 1;
	} else if ((value[start] == '2' || value[start] == '3') && space != std::string::npos &&
		space + 1 < rest.size() && rest.find(' ', space + 1) == std::string::npos &&
		rest.find('\0') == std::string::npos) {
		out.format = value[start] - '0';
		out.generation = rest.substr(space + 1);
	} else {
		return EINVAL;
	}
	out.value = value;
	return 0;
}

int etcd_adopt_marker(EtcdDb &e, const std::vector<EtcdRecord> &found)
{
	EtcdMarker m;
	if (int bad = etcd_marker_of(found, m))
		return bad;
	if (m.format == 0)
		return EIO;
	if (m.format == 1)
		e.keys.use_layout1();
	else
		e.keys.use_generation(m.generation);
	e.format = m.format;
	e.generation = m.generation;
	e.marker = m.value;
	e.walk.revision = 0;
	return 0;
}

DB *etcd_open_handle(const char *name, int open_flags, int (*prepare)(EtcdDb &, int)) noexcept
{
	EtcdName parsed;
	return open_handle<EtcdDb>(
		[&] {
			if (int err = name != nullptr ? parse_etcd_name(name, parsed) : EINVAL)
				refuse_open(err, "a name of the form etcd://HOST:PORT[,HOST:PORT...]/PREFIX");
			auto *e = new EtcdDb(parsed.prefix);
			e->name = name;
			return e;
		},
		[&](EtcdDb &e) {
			EtcdSettings settings;
			if (int err = read_etcd_settings(settings))
				refuse_open(err, "the settings NDBM_ETCD_* name");
			if (int err = e.client.connect(parsed, settings))
				refuse_open(err);
			if (int err = prepare(e, open_flags))
				refuse_open(err);
		});
}

DB *EtcdDb::open(const char *name, int open_flags, mode_t) noexcept
{
	return etcd_open_handle(name, open_flags, open_into);
}

// A handle whose open was refused: what it wrote goes.
void EtcdDb::discard(EtcdDb *e) noexcept
{
	etcd_drop_own_keys(*e);
	delete e;
}

// In a child of fork: the keys are the parent's handle's.
void EtcdDb::abandon(EtcdDb *e) noexcept
{
	delete e;
}

// Commits an open group (a staged handle's is discarded with it), then
// frees the handle.
int EtcdDb::close(EtcdDb *e) noexcept
{
	int err = e->group.open() && !e->staging.on ? etcd_group_commit(*e) : 0;
	discard(e);
	return err;
}

std::string_view EtcdDb::failure_place() const noexcept
{
	std::string_view member = client.failure_member();
	return member.empty() ? std::string_view(name) : member;
}

void EtcdDb::assert_legal() const noexcept
{
	assert(!readonly || receipt.id.empty());
	assert(group.open() || (grouped.writes.empty() && grouped.reads.empty() && grouped.revision == 0));
	assert(!readonly || (grouped.writes.empty() && grouped.reads.empty()));
	assert(!group.failed() || (grouped.writes.empty() && grouped.reads.empty()));
	assert(!staging.spilled || (group.open() && staging.group_spills));
	assert((format == 2 || format == 3) == !generation.empty());
	assert(!rebuild.on || (group.open() && !readonly && format == 3));
	assert(walk.next <= walk.ahead.size());
	assert(walk.walking || !walk.at_cursor);
}
