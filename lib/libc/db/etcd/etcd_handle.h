// SPDX-License-Identifier: MIT
// The state behind a handle from etcd_db_open, shared by its slots.
#pragma once

#include "etcd_client.h"
#include "etcd_keys.h"
#include "etcd_requests.h"

#include <ndbm/db.h>

#include <cerrno>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <vector>

// The records a walk has read past its cursor.  No cluster state is held
// between calls.
struct EtcdWalk {
	std::vector<std::pair<std::string, std::string>> ahead;  // record keys and data
	size_t next = 0;      // the record the next step hands out
	bool more = false;    // the cluster may hold records past the last one read
	std::string cursor;   // the key of the record last handed out
	bool walking = false; // a step has handed out a key since the walk began
	int64_t limit = 0;    // how many records the next read asks for
};

// The stores and deletes of an open group, and what the cluster held for
// the keys whose outcome they reported.
struct EtcdGroup {
	bool open = false;
	std::map<std::string, std::optional<std::string>, std::less<>> writes;  // record key: data, or deleted
	std::map<std::string, int64_t, std::less<>> reads;  // record key: its mod revision then (0: absent)
	size_t request_bytes = 0;              // what the commit's request will weigh
	int error = 0;                         // the errno of the write that failed the group
};

struct EtcdDb : db_state {
	explicit EtcdDb(std::string prefix) : db_state{0}, keys(std::move(prefix)) {}

	DB db{};              // the handle callers hold; db.internal is this state
	bool readonly = false;
	EtcdClient client;
	EtcdKeys keys;
	std::string data_out;  // data of the last get
	EtcdWalk walk;
	EtcdGroup group;
};

// The state behind a handle of this engine.
inline EtcdDb &etcd_self(const DB *db) noexcept
{
	return *static_cast<EtcdDb *>(static_cast<db_state *>(db->internal));
}

// The engine's calls beyond the slots.
DB *etcd_db_open(const char *name, int open_flags, mode_t file_mode) noexcept;
int etcd_close(DB *db) noexcept;
int etcd_begin(DB *db) noexcept;
int etcd_commit(DB *db) noexcept;
int etcd_rollback(DB *db) noexcept;

// Marks the handle failed, sets errno and returns -1.
int etcd_fail(EtcdDb &e, int err) noexcept;

// Runs body, turning an exception into a failed call.
template <class Body>
int etcd_guarded(EtcdDb &e, Body &&body) noexcept
{
	try {
		return body();
	} catch (const std::bad_alloc &) {
		return etcd_fail(e, ENOMEM);
	} catch (...) {
		return etcd_fail(e, EIO);
	}
}

// What a DBT holds, or false for a null pointer with a size.
bool etcd_bytes(const DBT &dbt, std::string_view &out) noexcept;

// Reads the record under key from the cluster into out (nullopt: none)
// and its mod revision into *mod_revision.  Returns 0 or an errno.
int etcd_read(EtcdDb &e, std::string_view key, std::optional<std::string> &out,
	int64_t *mod_revision = nullptr);

// The slots, as etcd_fill_slots puts them in the handle.
void etcd_fill_slots(EtcdDb &e) noexcept;
int etcd_seq(const DB *db, DBT *key, DBT *data, unsigned int flags) noexcept;

// What a store or delete through the handle tells the walk: the records
// read ahead may no longer be the ones after the cursor.
void etcd_walk_forget_read_ahead(EtcdDb &e) noexcept;

// The part of a store or delete a group takes: 0 or 1 as the slot
// returns, or -1 with errno set.
int etcd_group_put(EtcdDb &e, std::string_view key, std::string_view data, bool insert);
int etcd_group_del(EtcdDb &e, std::string_view key);
// The record under key as the open group sees it, when the group wrote it.
const std::optional<std::string> *etcd_group_write(const EtcdDb &e, std::string_view key) noexcept;
// A store or delete of the open group failed with err: the group is
// undone, and every later call fails with ECANCELED until its commit,
// which fails with err.  Returns -1 with errno err.
int etcd_group_fail(EtcdDb &e, int err) noexcept;
// What makes a call fail before it starts, or 0: a failed group.
inline int etcd_unusable(const EtcdDb &e) noexcept
{
	return e.group.open && e.group.error != 0 ? ECANCELED : 0;
}
// Sends the open group as one transaction and closes it.
int etcd_group_commit(EtcdDb &e) noexcept;
