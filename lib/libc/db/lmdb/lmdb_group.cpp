// SPDX-License-Identifier: MIT
// Writes and groups.  A write outside a group takes the writer lock,
// clears the reader slots of dead processes once the file grew
// (lmdb_env.h: Stale readers), and commits a transaction of its own
// before it returns; LMDB writes its pages, syncs them, then writes the
// meta page that makes them current (MDB_NOMETASYNC: the next commit's
// sync, or a sync of the handle, makes that meta page durable).  A group
// holds the writer lock and one write transaction from db_begin to
// db_commit.  On a growing map it logs its changes: when the map is full,
// LMDB's transaction cannot go on, so it is undone, the map grown, and
// the log done again in a new transaction before the change that met the
// limit is tried again.  A fixed map never grows, and its groups keep no
// log.  A read group is the handle's snapshot, held from db_begin to its
// end.
//
// A write, a group and a compaction begin, once they hold the writer
// lock, by checking that the handle's name still names its file: after
// a rename over it (db_publish with DB_PUBLISH_REPLACE, or any
// rename(2)) they fail with ESTALE, so that no store that begins after
// it is acknowledged into a database no open reaches any more; one
// already under way ends in the old file.  The check asks for the
// file's identity alone: a status that includes its times would have
// the kernel stamp the next commit's change with a fine-grained time,
// which every fdatasync(2) of the file then writes to the disk as well.
#include "lmdb_handle.h"

#include "lmdb_locks.h"
#include "lmdb_tuning.h"

#include <cassert>
#include <cerrno>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

// What a failed commit met.  LMDB reports a write cut short as EIO: one
// cut short at the process's file size limit is that limit's EFBIG.
int commit_failure(const LmdbDb &h, int rc) noexcept
{
	if (rc != EIO)
		return rc;
	rlimit limit{};
	struct stat st;
	if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && fstat(h.fd, &st) == 0 &&
		static_cast<rlim_t>(st.st_size) >= limit.rlim_cur)
		return EFBIG;
	return rc;
}

// Commits txn, which is gone after it either way.
int commit(const LmdbDb &h, MDB_txn *txn) noexcept
{
	int rc = mdb_txn_commit(txn);
	return rc == 0 ? 0 : commit_failure(h, rc);
}

bool is_failure(int rc) noexcept
{
	return rc != 0 && rc != MDB_KEYEXIST && rc != MDB_NOTFOUND;
}

int apply(const LmdbDb &h, MDB_txn *txn, const Change &c) noexcept
{
	try {
		switch (c.kind) {
		case Change::put:
			return h.tree->put(txn, c.key, c.data, c.insert_only);
		case Change::remove:
			return h.tree->del(txn, c.key);
		case Change::clear:
			return h.tree->clear(txn);
		}
	} catch (const std::bad_alloc &) {
		return ENOMEM;
	}
	return EINVAL;
}

int begin_write_txn(LmdbDb &h, MDB_txn *&txn) noexcept
{
	EnvCall call(*h.env, h.busy);
	return mdb_txn_begin(h.env->env, nullptr, 0, &txn);
}

// Begins the group's transaction again and does the logged changes in it.
int redo_group(LmdbDb &h) noexcept
{
	int rc = MDB_MAP_FULL;
	for (int growths = 0; rc == MDB_MAP_FULL || rc == MDB_MAP_RESIZED; growths++) {
		if (growths == lmdb_tuning::most_write_growths)
			return rc;
		if ((rc = grow_map(*h.env, rc == MDB_MAP_FULL)) != 0)
			return rc;
		if ((rc = begin_write_txn(h, h.write)) != 0)
			continue;
		for (const GroupLog::Write &w : h.log.writes) {
			Change c{w.remove ? Change::remove : Change::put,
				std::string_view(h.log.bytes).substr(w.key, w.key_size),
				std::string_view(h.log.bytes).substr(w.data, w.data_size), w.insert_only};
			if (int done = apply(h, h.write, c); is_failure(done)) {
				rc = done;
				break;
			}
		}
		if (rc != 0) {
			mdb_txn_abort(h.write);
			h.write = nullptr;
		}
	}
	return rc;
}

void log_change(LmdbDb &h, const Change &c)
{
	GroupLog &log = h.log;
	GroupLog::Write w{log.bytes.size(), c.key.size(), log.bytes.size() + c.key.size(), c.data.size(),
		c.kind == Change::remove, c.insert_only};
	log.bytes.append(c.key);
	log.bytes.append(c.data);
	log.writes.push_back(w);
}

// A change of the open group failed: the group is undone whole.
int fail_group(LmdbDb &h, int rc) noexcept
{
	undo_group(h);
	h.group.fail(errno_of_lmdb(rc));
	return rc;
}

// Whether the open group logs its changes: on a growing map.
bool group_logs(const LmdbDb &h) noexcept
{
	return !h.env->fixed_map;
}

int group_change(LmdbDb &h, const Change &c) noexcept
{
	int rc = apply(h, h.write, c);
	if (rc == MDB_MAP_FULL && group_logs(h)) {
		mdb_txn_abort(h.write);
		h.write = nullptr;
		rc = redo_group(h);
		if (rc == 0)
			rc = apply(h, h.write, c);
	}
	if (is_failure(rc))
		return fail_group(h, rc);
	if (rc == 0 && group_logs(h)) {
		try {
			log_change(h, c);
		} catch (const std::bad_alloc &) {
			return fail_group(h, ENOMEM);
		}
	}
	return rc;
}

}  // namespace

bool lost_its_name(const LmdbDb &h) noexcept
{
	if (h.staged)
		return false;
	struct statx st;
	if (statx(h.place.dir, h.place.name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO, &st) != 0)
		return errno == ENOENT;
	return makedev(st.stx_dev_major, st.stx_dev_minor) != h.env->dev || st.stx_ino != h.env->ino;
}

int take_writer_of_named(LmdbDb &h) noexcept
{
	if (int err = take_writer(h.fd, h.wait_ms))
		return err;
	if (!lost_its_name(h))
		return 0;
	drop_writer(h.fd);
	return ESTALE;
}

int write_change(LmdbDb &h, const Change &c) noexcept
{
	if (h.group.open())
		return group_change(h, c);
	if (int err = take_writer_of_named(h))
		return err;
	clear_stale_readers_after_growth(*h.env);
	int rc = 0;
	for (int growths = 0;; growths++) {
		{
			EnvCall call(*h.env, h.busy);
			MDB_txn *txn = nullptr;
			rc = mdb_txn_begin(h.env->env, nullptr, 0, &txn);
			if (rc == 0) {
				rc = apply(h, txn, c);
				if (rc == 0)
					rc = commit(h, txn);
				else
					mdb_txn_abort(txn);
			}
		}
		if ((rc != MDB_MAP_FULL && rc != MDB_MAP_RESIZED) || growths == lmdb_tuning::most_write_growths)
			break;
		if (int grown = grow_map(*h.env, rc == MDB_MAP_FULL); grown != 0) {
			rc = grown;
			break;
		}
	}
	drop_writer(h.fd);
	if (rc == 0)
		h.synced = false;
	return rc;
}

int begin_group(LmdbDb &h) noexcept
{
	if (int err = take_writer_of_named(h))
		return err;
	clear_stale_readers_after_growth(*h.env);
	int rc = begin_write_txn(h, h.write);
	for (int growths = 0; rc == MDB_MAP_RESIZED && growths < lmdb_tuning::most_write_growths; growths++) {
		rc = grow_map(*h.env, false);
		if (rc == 0)
			rc = begin_write_txn(h, h.write);
	}
	if (rc != 0) {
		h.write = nullptr;
		drop_writer(h.fd);
		return rc;
	}
	h.group.begin();
	h.group_thread = pthread_self();
	h.log.clear();
	return 0;
}

int begin_read_group(LmdbDb &h)
{
	int rc = with_snapshot(h, true, nullptr, [](MDB_txn *) { return 0; });
	if (rc == 0)
		h.group.begin();
	return rc;
}

int commit_group(LmdbDb &h) noexcept
{
	assert(!h.walk.cursor);  // LMDB ends a write transaction's cursors with it
	int rc = commit(h, h.write);
	h.write = nullptr;
	if (rc == MDB_MAP_FULL && group_logs(h) && (rc = redo_group(h)) == 0) {
		rc = commit(h, h.write);
		h.write = nullptr;
	}
	if (rc == 0)
		rc = mdb_env_sync(h.env->env, 1);
	drop_writer(h.fd);
	h.log.clear();
	return rc;
}

int end_group(LmdbDb &h) noexcept
{
	if (in_read_group(h)) {
		h.group.end();
		return give_up_snapshot(h);
	}
	int rc = h.group.failed() ? 0 : commit_group(h);
	int err = h.group.end();
	return err != 0 ? err : rc != 0 ? errno_of_lmdb(rc) : 0;
}

void undo_group(LmdbDb &h) noexcept
{
	assert(!h.walk.cursor);
	if (h.write != nullptr) {
		mdb_txn_abort(h.write);
		h.write = nullptr;
		drop_writer(h.fd);
	}
	h.log.clear();
}

bool group_thread_ok(const LmdbDb &h) noexcept
{
	return h.write == nullptr || pthread_equal(h.group_thread, pthread_self());
}
