// SPDX-License-Identifier: MIT
// Opening an etcd handle.  A prefix exists once its marker key does; the
// marker is written when the prefix is created, along with the removal of
// any records left under the prefix, and its value names this library,
// the layout and the opening that created it.  One transaction settles
// O_CREAT, O_EXCL and O_TRUNC together, so concurrent openers agree on who
// created the prefix.
#include "etcd_db.h"
#include "etcd_handle.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/random.h>

namespace {

const char marker_format[] = "ndbm etcd 1 ";

// A value that no other opening's marker holds.
std::string new_marker()
{
	unsigned char bytes[16] = {};
	if (getrandom(bytes, sizeof bytes, 0) != sizeof bytes)
		throw std::bad_alloc();
	std::string out = marker_format;
	char hex[3];
	for (unsigned char b : bytes) {
		std::snprintf(hex, sizeof hex, "%02x", b);
		out += hex;
	}
	return out;
}

struct Request {
	bool writable, create, exclusive, truncate;
};

// Runs the opening transaction: while the marker is missing, creation
// writes it and empties the prefix; while it is there, truncation empties
// the prefix.  The marker is read back in either case.
int settle(EtcdDb &e, const Request &req)
{
	const EtcdKeys &k = e.keys;
	std::string marker = new_marker();
	Json success = Json::array();
	if (req.create) {
		success.push_back(put_operation(k.marker(), marker));
		success.push_back(delete_operation(k.first(), k.end()));
	}
	Json failure = Json::array({range_operation(k.marker())});
	if (req.truncate && !req.exclusive)
		failure.push_back(delete_operation(k.first(), k.end()));
	Json reply;
	bool uncertain = false;
	int err = e.client.call("/v3/kv/txn",
		txn_request(Json::array({created_at(k.marker(), 0)}), success, failure), reply, &uncertain);
	if (err != 0)
		return err;
	if (flag_of(reply, "succeeded"))
		return req.create ? 0 : ENOENT;
	std::vector<EtcdRecord> found;
	if (int bad = records_of_response(reply, 0, found))
		return bad;
	if (found.size() != 1)
		return EIO;
	const std::string &value = found[0].value;
	if (value.compare(0, sizeof marker_format - 1, marker_format) != 0)
		return EINVAL;
	if (req.create && req.exclusive && !(uncertain && value == marker))
		return EEXIST;
	return 0;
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
	if (int err = settle(e, req))
		return err;
	e.readonly = !req.writable;
	return 0;
}

}  // namespace

DB *etcd_db_open(const char *name, int open_flags, mode_t) noexcept
{
	if (name == nullptr) {
		errno = EINVAL;
		return nullptr;
	}
	int err = 0;
	EtcdDb *e = nullptr;
	try {
		EtcdName parsed;
		err = parse_etcd_name(name, parsed);
		if (err == 0) {
			e = new EtcdDb(parsed.prefix);
			err = open_into(*e, parsed, open_flags);
		}
		if (err == 0) {
			etcd_fill_slots(*e);
			return &e->db;
		}
	} catch (const std::bad_alloc &) {
		err = ENOMEM;
	} catch (...) {
		err = EIO;
	}
	delete e;
	errno = err;
	return nullptr;
}
