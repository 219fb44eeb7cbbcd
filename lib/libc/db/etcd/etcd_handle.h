// SPDX-License-Identifier: MIT
// The handle of the etcd engine: its state, and what its stages offer one
// another.  The kit's slot template (engine_slots.h) runs the checks of
// every call and calls EtcdDb's members.  The stages, in the order a call
// passes them:
//   etcd_open.cpp      opening a name, the marker, closing
//   etcd_staged.cpp    staged databases (db_open_staged, db_publish)
//   etcd_rebuild.cpp   groups past one transaction, built in a generation
//                      of their own
//   etcd_settings.cpp  what a name and the environment say
//   etcd_slots.cpp     fetch, store, delete, sync, the descriptor, the
//                      limits, and the engine's table entry
//   etcd_walk.cpp      the walk (the seq slot, db_seek)
//   etcd_group.cpp     groups (db_begin, db_commit, db_rollback)
//   etcd_admin.cpp     db_set_wait, db_info, db_check
//   etcd_reads.cpp     reads of records and of the marker, at the
//                      revision the handle's state says
//   etcd_records.cpp   every write, at most once
//   etcd_client.cpp    the requests, their members and the retry rule
//   etcd_grpc.cpp      range reads at a revision over the members' gRPC
//   etcd_probe.cpp     what a member that closed a connection silently is
//   etcd_errno.cpp     what a failure means: errno and retry
//   etcd_wire.cpp      keys, requests and answers as the gateway has them
//   etcd_answer.cpp    range answers, read straight from their text
// A fetch: EtcdDb::get (slots) -> the group's own write, inside a group
// (group) -> etcd_read (reads) -> EtcdClient::call (client) ->
// verdict_of_answer (errno) -> records_of (wire).  A store: EtcdDb::put
// (slots) -> store -> etcd_write_records (records), or etcd_group_put
// (group) inside a group -> EtcdClient::call (client) ->
// verdict_of_answer.
//
// The legal states of an EtcdDb:
// - readonly: receipt.id is empty, and no write is ever sent.
// - writable: receipt.mod_revision is 0 until the first write call has
//   created the handle's receipt key; after it, the receipt's mod
//   revision as the last write call that ended knew it (possibly older
//   after a call that failed with ETIMEDOUT; etcd_records.cpp catches up).
// - group.open() false: grouped's writes and reads are empty, its
//   revision is 0.  On a readonly handle group.open() is a read group:
//   writes and reads are empty, and revision is that of its db_begin.
//   group.failed(): writes and reads are empty, and every record call
//   fails ECANCELED.
// - staging.on: the handle is the only one on its generation, which no
//   marker names yet; every write of it is conditional on the marker's
//   absence.  staging.spilled only inside a group begun while the staged
//   database was empty (group_spills), so that undoing the group is
//   emptying the generation.  Off a staged handle staging stays as made.
// - format 2 or 3 exactly when generation is not empty, and keys.first()
//   is then the generation's.
// - marker is the value of the prefix's marker as the handle last read
//   it (empty on a staged handle); keys, format and generation are the
//   ones it names.  Every read made now and every write checks it; one
//   that finds another follows it (etcd_follow_marker).
// - rebuild.on only inside a write group: keys, format 3 and generation
//   are then those of the group's own generation, and the marker's are
//   kept in rebuild.
// - walk.next <= walk.ahead.size(); walk.at_cursor only while walking;
//   walk.revision is 0 or a revision at which marker was the prefix's.
// - fork_generation is that of the process that opened the
//   handle; in any other (a child of fork) every call fails with ESTALE
//   and close only frees memory.
// assert_legal checks these.
#pragma once

#include "etcd_client.h"
#include "etcd_wire.h"

#include "../kit/engine_slots.h"

#include <ndbm/db.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

// The records a walk has read past its cursor.  No cluster state is held
// between calls.
struct EtcdWalk {
	std::vector<std::pair<std::string, std::string>> ahead;  // record keys and data
	size_t next = 0;                                         // the record the next step hands out
	bool more = false;                                       // the cluster may hold records past the last one read
	std::string cursor;                                      // the key of the record last handed out, or sought
	bool at_cursor = false;                                  // a seek found nothing: the next read starts at cursor
	bool walking = false;                                    // a step or seek has placed the cursor
	bool answers_fetch = false;                              // the record last handed out is as the cluster has it
	size_t limit = 0;                                        // how many records the next read asks for
	int64_t revision = 0;                                    // the revision the next read is made at; 0: now
};

// The stores and deletes of an open group, and what the cluster held for
// the keys whose outcome they reported.
struct EtcdGroup {
	std::map<std::string, std::optional<std::string>, std::less<>> writes;  // record key: data, or deleted
	std::map<std::string, int64_t, std::less<>> reads;  // record key: its mod revision then (0: absent)
	size_t request_bytes = 0;                           // what the commit's request will weigh
	// The revision every read of the group is made at, that of its
	// first, so that the group sees one state of the cluster; 0 until
	// then.  A staged handle's group reads its own generation as it is.
	int64_t revision = 0;
};

// A staged database (etcd_staged.cpp).
struct EtcdStaging {
	bool on = false;            // the handle builds a staged database
	bool empty = true;          // no write of it may have reached the cluster,
				    // or the generation was emptied since
	bool group_spills = false;  // the open group may write part of itself out
	bool spilled = false;       // the open group has done so
	int lost = 0;               // the errno after which its contents are unknown
};

// A group past one transaction, built in a generation of its own
// (etcd_rebuild.cpp): what the marker named when the build began.
struct EtcdRebuild {
	bool on = false;
	EtcdKeys published{""};  // the keys of the generation the marker names
	int format = 1;
	std::string generation;
	int64_t revision = 0;  // the revision the build copied the records at
};

// The handle's receipt key: the one key of the cluster that says which of
// its write calls took effect (etcd_records.cpp).
struct EtcdReceipt {
	std::string id;            // random, as hex; empty on a read-only handle
	int64_t mod_revision = 0;  // 0 until the key exists
	uint64_t calls = 0;        // write calls made so far
	bool sent = false;         // a request to create the key went out
};

struct EtcdDb : EngineHandle {
	explicit EtcdDb(std::string prefix) : keys(std::move(prefix)) {}

	static constexpr const char *scheme = "etcd";
	static constexpr bool publish_replaces = false;

	EtcdClient client;
	EtcdKeys keys;
	EtcdReceipt receipt;
	std::string data_out;  // data of the last get, or of db_info's details
	EtcdWalk walk;
	EtcdGroup grouped;  // what the open group holds
	EtcdStaging staging;
	int format = 1;          // the layout of the records (etcd_wire.h)
	std::string generation;  // layout 2's and 3's, or a staged handle's; else ""
	std::string marker;      // the marker's value
	EtcdRebuild rebuild;

	// The calls, as the kit's slot template calls them (engine_slots.h).
	Outcome get(std::string_view key, DBT &data);  // etcd_slots.cpp
	Outcome put(std::string_view key, std::string_view data, bool insert_only);
	Outcome del(std::string_view key);
	Outcome sync() noexcept { return Outcome::done(); }
	Outcome descriptor(int &fd) noexcept;
	size_t key_limit() const noexcept { return client.max_request_bytes(); }
	size_t data_limit(size_t) const noexcept { return client.max_request_bytes(); }
	int fits(std::string_view key, size_t data_size, bool conditional) const noexcept;
	void drop_read_ahead() noexcept;
	Outcome first(DBT &key, DBT &data);  // etcd_walk.cpp
	Outcome next(DBT &key, DBT &data);
	Outcome seek(std::string_view key, DBT &found_key, DBT &found_data);
	Outcome begin();  // etcd_group.cpp
	Outcome commit() noexcept;
	Outcome rollback() noexcept;
	void undo_group() noexcept;
	Outcome set_wait(unsigned milliseconds) noexcept;  // etcd_admin.cpp
	Outcome check();
	Outcome info(struct db_info &out);
	bool is_staged() const noexcept { return staging.on; }
	void assert_legal() const noexcept;  // etcd_open.cpp
	const char *failure_words() const noexcept { return client.failure_words(); }
	std::string_view failure_place() const noexcept;
	static DB *open(const char *name, int open_flags, mode_t file_mode) noexcept;
	static int close(EtcdDb *e) noexcept;
	static void abandon(EtcdDb *e) noexcept;
	static void discard(EtcdDb *e) noexcept;
	static DB *open_staged(const char *name, mode_t file_mode) noexcept;  // etcd_staged.cpp
	static int publish(EtcdDb *e, unsigned int flags) noexcept;
};

// What opening a name shares with db_open_staged: parses name, reaches
// its cluster, makes the handle's state and has prepare(state,
// open_flags) settle it, which returns 0 or an errno.  Returns the
// handle, or null with errno set once what the state wrote is removed.
DB *etcd_open_handle(const char *name, int open_flags, int (*prepare)(EtcdDb &, int)) noexcept;
// The marker of a prefix, as read from the cluster.
struct EtcdMarker {
	int format = 0;          // 0: the prefix has none
	std::string value;       // the whole value
	std::string generation;  // layout 2's and 3's generation
};
// A marker value that no other opening's holds, of layout 1 (generation
// empty) or of layout format (2 or 3) for generation.
std::string etcd_new_marker(std::string_view generation, int format = 2);
// Reads the marker from the records of a range of it (none: format 0).
// Returns 0, EINVAL for a marker that is not this library's or of a
// layout it does not know, or EIO for more than one record.
int etcd_marker_of(const std::vector<EtcdRecord> &found, EtcdMarker &out);
// Makes the handle's keys, layout and generation those of the marker
// found, a range's records of it: 0, or EIO for no marker, or
// etcd_marker_of's errno.
int etcd_adopt_marker(EtcdDb &e, const std::vector<EtcdRecord> &found);
// The reads (etcd_reads.cpp).  A read made now also reads the marker, in
// one transaction, and one that finds another marker follows it and is
// made again; inside a build (rebuild.on) it fails the read with EAGAIN
// instead.  A read at a revision reads what the marker named then.
//
// Reads the record under key, at the group's revision or now, into out
// (nullopt: none) and its mod revision into *mod_revision.  Returns 0 or
// an errno.
int etcd_read(EtcdDb &e, std::string_view key, std::optional<std::string> &out, int64_t *mod_revision = nullptr);
// Where a read of records begins: at the first record, at the record
// under key, or just after it.
struct EtcdStart {
	enum From { first, at, after } from = first;
	std::string_view key;
};
// Reads at most limit records (0: all) from start on, at revision (0:
// now, which out.revision then gives).  Returns 0 or an errno.
int etcd_read_records(EtcdDb &e, const EtcdStart &start, int64_t limit, int64_t revision, RangeAnswer &out);
// Reads at most limit keys of any kind from first up to end at revision.
int etcd_read_range(
	EtcdDb &e, const std::string &first, const std::string &end, int64_t limit, int64_t revision, RangeAnswer &out);
// Reads the marker now into found (none: empty), and the revision read
// at.  Returns 0 or an errno.
int etcd_read_marker(EtcdDb &e, std::vector<EtcdRecord> &found, int64_t *revision = nullptr);
// Whether found, a range's records of the marker, is not the marker the
// handle knows (on a staged handle: not none).
bool etcd_marker_moved(const EtcdDb &e, const std::vector<EtcdRecord> &found) noexcept;
// Reads the marker now and follows it; sets revision to the revision
// read at.  Returns 0 or an errno.
int etcd_follow_marker(EtcdDb &e, int64_t *revision = nullptr);

// What a change of the records through the handle, or a group begun or
// ended, tells the walk: the records read ahead may no longer be the
// ones after the cursor, nor the one it stands on as the cluster has it,
// and the walk's revision is past.
inline void etcd_walk_forget_read_ahead(EtcdDb &e) noexcept
{
	e.walk.ahead.resize(e.walk.next);
	e.walk.answers_fetch = false;
	e.walk.revision = 0;
}
// How many records a batch asks for after one of count records and
// bytes that asked for limit: the kit's first batch, then growing fast
// to a few megabytes (etcd_walk.cpp).
size_t etcd_next_batch(size_t limit, size_t count, size_t bytes) noexcept;
// The data of key when the call before was the walk's step or seek that
// handed key out, else null (etcd_walk.cpp).  Clears what it answers by.
const std::string *etcd_walk_answer(EtcdDb &e, std::string_view key) noexcept;

// The part of a store or delete a group takes: 0 with status set to 0
// or 1 as the slot returns it, or an errno.
int etcd_group_put(EtcdDb &e, std::string_view key, std::string_view data, bool insert, int &status);
int etcd_group_del(EtcdDb &e, std::string_view key, int &status);
// The record under key as the open group sees it, when the group wrote it.
const std::optional<std::string> *etcd_group_write(const EtcdDb &e, std::string_view key) noexcept;
// Sends the open group as one write and ends it: 0 or an errno.
int etcd_group_commit(EtcdDb &e) noexcept;
// The revision a read of a record must name (etcd_group.cpp): the
// group's, or 0 for now; and what a read made now at revision tells the
// group.
int64_t etcd_read_revision(const EtcdDb &e) noexcept;
void etcd_note_read(EtcdDb &e, int64_t revision) noexcept;

// Groups past one transaction (etcd_rebuild.cpp).  Begins the build of
// the open group in a generation of its own: the records at the group's
// revision, with the group's writes laid over them, are copied there,
// and the group goes on there.  Returns 0 or an errno.
int etcd_rebuild_begin(EtcdDb &e);
// Publishes the built generation as the database, when no other handle
// changed the prefix since the copy: 0, EAGAIN when one did, or an
// errno.  Ends the build either way.
int etcd_rebuild_publish(EtcdDb &e);
// Gives the build up: its generation is removed, the handle back on the
// marker's.  Returns 0 or an errno.
int etcd_rebuild_drop(EtcdDb &e) noexcept;

// What guards a write besides the handle's receipt (etcd_records.cpp).
enum class EtcdGuard {
	records,     // a change of the database's records: the marker is the
		     // one the handle knows, and the write touches it
	generation,  // a write of a generation no marker names: the marker is
		     // the one the handle knows (a staged handle's: none is)
	none,        // no condition: removing what is the handle's alone
};
struct EtcdWritten {
	bool applied = false;  // the conditions held and the operations took effect
	bool moved = false;    // not applied, and the marker is another now
};
// A write that takes effect at most once (etcd_records.cpp): when the
// conditions in compare and the guard's hold, the operations in ops, as
// one transaction.  Returns 0, or an errno: ETIMEDOUT when it cannot be
// told whether the write took effect.  On a staged handle compare must
// be empty: the guard's one condition is that no marker exists, and a
// write that finds one fails with EEXIST.
int etcd_write(EtcdDb &e, Json compare, Json ops, EtcdGuard guard, EtcdWritten &out);
// etcd_write of a change of the records that build makes from the
// handle's keys, made again, built anew, in the generation of a marker
// that moved meanwhile (at most a few times, then EAGAIN).  Sets applied.
int etcd_write_records(EtcdDb &e, const std::function<void(Json &compare, Json &ops)> &build, bool &applied);
// 32 random hex digits: no other handle or opening draws the same.
std::string etcd_random_hex();
// The bytes a write's request spends on the receipt and the guard beside
// its own.
size_t etcd_receipt_bytes(const EtcdDb &e) noexcept;
// Removes the handle's own keys from the cluster, trying for at most 2
// seconds: its receipt key, if it made one, after which no write of the
// handle can take effect; and on a staged handle not published, the
// records written of it.
void etcd_drop_own_keys(EtcdDb &e) noexcept;
