// SPDX-License-Identifier: MIT
// Staged databases: db_open_staged and db_publish.  A staged database is
// built in a generation of its own, PREFIX\0g GEN (GEN random), while the
// prefix has no marker, so that no handle can open it; every write of it
// is conditional on the marker's absence (etcd_records.cpp), and a group
// begun on it while it is empty may grow past one transaction
// (etcd_group.cpp).  db_publish commits the open group, then makes the
// database visible in one transaction: while the prefix still has no
// marker, it writes the marker naming GEN and removes every other
// generation, any record of layout 1 and any build record, the leftovers
// of loads that never finished.  So a handle that opens the prefix finds every record
// of the staged database or, before, no database.
//
// What each outcome leaves: published, the generation is the database's;
// refused (a database of the name came to exist), failed before the
// marker was sent, or closed unpublished, the generation's records are
// removed with the handle's receipt; publish timed out (ETIMEDOUT), the
// generation is left, as it may be the database's now.  A process killed
// while it builds one leaves its generation, which no marker names and
// no handle reads; the prefix's creation or next publish removes it.
#include "etcd_handle.h"

#include <memory>

namespace {

// EEXIST when the prefix has a marker, of any kind.
int check_absent(EtcdDb &e)
{
	Json reply;
	if (int err = e.client.call("/v3/kv/range", range_request(e.keys.marker()), Effect::read, reply))
		return err;
	return count_of(reply, "count") > 0 ? EEXIST : 0;
}

// Writes the marker naming the handle's generation and removes every
// other: 0, EEXIST when a marker came to exist, or an errno.
int publish(EtcdDb &e)
{
	EtcdKeys &k = e.keys;
	Json ops = Json::array({put_operation(k.marker(), etcd_new_marker(e.generation)),
		delete_operation(k.builds_first(), k.builds_end()),
		delete_operation(k.layout1_first(), k.layout1_end()),
		delete_operation(k.generations_first(), k.first()), delete_operation(k.end(), k.generations_end())});
	EtcdWritten out;
	return etcd_write(e, Json::array(), std::move(ops), EtcdGuard::generation, out);
}

// Makes a new handle's state a staged database's, of a generation of its
// own, while the prefix has no marker.
int stage(EtcdDb &e, int)
{
	if (int err = check_absent(e))
		return err;
	e.generation = etcd_random_hex();
	e.keys.use_generation(e.generation);
	e.format = 2;
	e.staging.on = true;
	return 0;
}

}  // namespace

DB *EtcdDb::open_staged(const char *name, mode_t) noexcept
{
	return etcd_open_handle(name, 0, stage);
}

// The kit has checked that the handle is staged and usable.
int EtcdDb::publish(EtcdDb *e, unsigned int) noexcept
{
	int err = e->group.open() ? etcd_group_commit(*e) : 0;
	if (err == 0 && e->staging.lost != 0)
		err = EIO;
	if (err == 0) {
		try {
			err = ::publish(*e);
		} catch (...) {
			err = errno_of_exception();
		}
	}
	// Published, or perhaps: the generation is not the handle's to remove.
	if (err == 0 || err == ETIMEDOUT)
		e->staging.on = false;
	discard(e);
	return err;
}
