// SPDX-License-Identifier: MIT
// Opening a name, closing a handle, and the engine's table entry.  A
// prefix exists once its marker key does; the marker is written when the
// prefix is created, along with the removal of any records left under the
// prefix, and its value names this library, the layout and the opening
// that created it.  One transaction settles O_CREAT and O_EXCL, so
// concurrent openers agree on who created the prefix: the marker's value
// tells, even when the answer to the first attempt was lost.  O_TRUNC of a
// prefix that was there is a write of its own (etcd_records.cpp), so that
// no late copy of it empties the prefix again.  The marker is never
// removed, so no late copy of a creation takes effect either.
#include "etcd_db.h"
#include "etcd_handle.h"

#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace {

const char marker_format[] = "ndbm etcd 1 ";

// A value that no other opening's marker holds.
std::string new_marker()
{
	return marker_format + etcd_random_hex();
}

struct Request {
	bool writable, create, exclusive, truncate;
};

// Runs the opening transaction: while the marker is missing, creation
// writes it and empties the prefix; otherwise the marker is read back.
// Sets created when this opening created the prefix.
int settle(EtcdDb &e, const Request &req, bool &created)
{
	const EtcdKeys &k = e.keys;
	std::string marker = new_marker();
	Json success = Json::array();
	if (req.create) {
		success.push_back(put_operation(k.marker(), marker));
		success.push_back(delete_operation(k.first(), k.end()));
	}
	Json failure = Json::array({range_operation(k.marker())});
	Json reply;
	int err = e.client.call("/v3/kv/txn",
		txn_request(Json::array({created_at(k.marker(), 0)}), success, failure),
		req.create ? Effect::guarded_write : Effect::read, reply);
	if (err != 0)
		return err;
	created = flag_of(reply, "succeeded");
	if (created)
		return req.create ? 0 : ENOENT;
	std::vector<EtcdRecord> found;
	if (int bad = records_of_response(reply, 0, found))
		return bad;
	if (found.size() != 1)
		return EIO;
	const std::string &value = found[0].value;
	if (value.compare(0, sizeof marker_format - 1, marker_format) != 0)
		return EINVAL;
	created = value == marker;
	if (req.exclusive && !created)
		return EEXIST;
	return 0;
}

// Empties the prefix: a write of the handle's own.
int truncate(EtcdDb &e)
{
	bool applied = false;
	return etcd_write(e, Json::array(), Json::array({delete_operation(e.keys.first(), e.keys.end())}),
		applied);
}

int open_into(EtcdDb &e, const EtcdName &name, int open_flags)
{
	int access = open_flags & O_ACCMODE;
	if (access != O_RDONLY && access != O_WRONLY && access != O_RDWR)
		return EINVAL;
	Request req{access != O_RDONLY, (open_flags & O_CREAT) != 0,
		(open_flags & O_CREAT) != 0 && (open_flags & O_EXCL) != 0, (open_flags & O_TRUNC) != 0};
	if (req.truncate && !req.writable)
		return EINVAL;
	EtcdSettings settings;
	if (int err = read_etcd_settings(settings))
		return err;
	if (int err = e.client.connect(name, settings))
		return err;
	bool created = false;
	if (int err = settle(e, req, created))
		return err;
	e.readonly = !req.writable;
	return req.truncate && !created ? truncate(e) : 0;
}

}  // namespace

DB *etcd_db_open(const char *name, int open_flags, mode_t) noexcept
{
	if (name == nullptr) {
		errno = EINVAL;
		return nullptr;
	}
	int err = 0;
	std::unique_ptr<EtcdDb> e;
	try {
		EtcdName parsed;
		err = parse_etcd_name(name, parsed);
		if (err == 0) {
			e = std::make_unique<EtcdDb>(parsed.prefix);
			e->opener = getpid();
			err = open_into(*e, parsed, open_flags);
		}
		if (err == 0) {
			fill_handle(e->db, etcd_slots, *e);
			return &e.release()->db;
		}
	} catch (const std::bad_alloc &) {
		err = ENOMEM;
	} catch (...) {
		err = EIO;
	}
	if (e != nullptr)
		etcd_drop_receipt(*e);
	e.reset();
	errno = err;
	return nullptr;
}

// Commits an open group, drops the receipt and frees the handle; in a
// child of fork, only frees it.
int etcd_close(DB *db) noexcept
{
	std::unique_ptr<EtcdDb> e(&etcd_self(db));
	if (e->opener != getpid())
		return 0;
	int status = e->group.state.open() ? etcd_group_commit(*e) : 0;
	int err = errno;
	etcd_drop_receipt(*e);
	e.reset();
	if (status != 0)
		errno = err;
	return status;
}

const db_engine etcd_engine = {"etcd", etcd_db_open, etcd_close, etcd_begin, etcd_commit, etcd_rollback,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
