// SPDX-License-Identifier: MIT
// The calls that tend an LMDB database as a whole: its figures, its
// check and its compaction.
#include "lmdb_db.h"

#include "lmdb_locks.h"

#include <cerrno>
#include <cstdio>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr MDB_dbi free_dbi = 0;  // LMDB's own database of free pages
constexpr char meta_tag = 0x00, node_tag = 0x02;
constexpr size_t number_bytes = 8;

std::string_view view(const MDB_val &v) noexcept
{
	return v.mv_size != 0 ? std::string_view(static_cast<const char *>(v.mv_data), v.mv_size) : std::string_view();
}

uint64_t number_of(std::string_view bytes) noexcept
{
	uint64_t n = 0;
	for (char c : bytes)
		n = n << 8 | static_cast<unsigned char>(c);
	return n;
}

uint64_t pages_of(const MDB_stat &st) noexcept
{
	return st.ms_branch_pages + st.ms_leaf_pages + st.ms_overflow_pages;
}

// What the check counts as it reads.
struct Tally {
	uint64_t interiors = 0, nodes_next = 1, nodes_interiors = 0;
	bool marked = false, nodes_seen = false;
	std::set<uint64_t> named, filled;  // nodes interior entries name; nodes with entries
	unsigned char sink = 0;            // every byte of data read goes through it
};

void read_all(std::string_view bytes, Tally &t) noexcept
{
	volatile unsigned char *sink = &t.sink;
	for (char c : bytes)
		*sink = static_cast<unsigned char>(*sink ^ static_cast<unsigned char>(c));
}

// Checks one entry of the main database against the layout of
// lmdb_keys.h: MDB_CORRUPTED when it breaks it.
int check_entry(const LmdbDb &h, const MDB_val &k, const MDB_val &v, Tally &t) noexcept
{
	std::string_view key = view(k), data = view(v);
	size_t chunk = h.tree->chunk();
	if (key.empty())
		return MDB_CORRUPTED;
	size_t level = 1;
	if (key[0] == meta_tag) {
		if (key == mark_key) {
			t.marked = data == mark_value;
			return t.marked ? 0 : MDB_CORRUPTED;
		}
		if (key.substr(1) != "nodes" || data.size() != 2 * number_bytes)
			return MDB_CORRUPTED;
		t.nodes_seen = true;
		t.nodes_next = number_of(data.substr(0, number_bytes));
		t.nodes_interiors = number_of(data.substr(number_bytes));
		return 0;
	}
	if (key[0] == node_tag) {
		if (key.size() < 1 + number_bytes)
			return MDB_CORRUPTED;
		uint64_t node = number_of(key.substr(1, number_bytes));
		if (t.named.count(node) == 0)
			return MDB_CORRUPTED;  // no interior entry before it names it
		t.filled.insert(node);
		level = 1 + number_bytes;
	} else if (key[0] != root_tag) {
		return MDB_CORRUPTED;
	}
	if (key.size() == level + chunk + 1) {
		if (data.size() != number_bytes || !t.named.insert(number_of(data)).second)
			return MDB_CORRUPTED;
		t.interiors++;
		return 0;
	}
	if (key.size() > level + chunk)
		return MDB_CORRUPTED;
	read_all(data, t);
	return 0;
}

int check_records(const LmdbDb &h, MDB_txn *txn, Tally &t)
{
	MDB_cursor *cursor = nullptr;
	int rc = mdb_cursor_open(txn, h.env->dbi, &cursor);
	MDB_val k, v;
	for (rc = rc != 0 ? rc : mdb_cursor_get(cursor, &k, &v, MDB_FIRST); rc == 0;
	     rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT))
		if ((rc = check_entry(h, k, v, t)) != 0)
			break;
	if (cursor != nullptr)
		mdb_cursor_close(cursor);
	if (rc != MDB_NOTFOUND)
		return rc;
	bool nodes_sound = t.named == t.filled && t.interiors == t.nodes_interiors &&
		(t.named.empty() || *t.named.rbegin() < t.nodes_next) && (t.nodes_seen || t.named.empty());
	return t.marked && nodes_sound ? 0 : MDB_CORRUPTED;
}

// The entries of the main database that hold no record's data or node.
int count_meta_entries(const LmdbDb &h, MDB_txn *txn, uint64_t &count)
{
	MDB_cursor *cursor = nullptr;
	int rc = mdb_cursor_open(txn, h.env->dbi, &cursor);
	MDB_val k{}, v;
	for (rc = rc != 0 ? rc : mdb_cursor_get(cursor, &k, &v, MDB_FIRST); rc == 0 && k.mv_size > 0 &&
	     *static_cast<const char *>(k.mv_data) == meta_tag; rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT))
		count++;
	if (cursor != nullptr)
		mdb_cursor_close(cursor);
	return rc == MDB_NOTFOUND ? 0 : rc;
}

bool is_damage(int rc) noexcept
{
	return rc == MDB_CORRUPTED || rc == MDB_PAGE_NOTFOUND || rc == MDB_INVALID || rc == MDB_PANIC ||
		rc == MDB_BAD_TXN || rc == MDB_BAD_VALSIZE;
}

}  // namespace

// The file's structure first, read by this engine itself, so that LMDB
// then reads only pages that hold what it trusts them to; then the
// records of the committed database, inside a group too.
int lmdb_check(DB *db) noexcept
{
	LmdbDb *h = usable_handle(db);
	if (h == nullptr)
		return -1;
	return guarded_call(*h, [&] {
		if (int err = verify_file(h->fd, h->wait_ms, h->write != nullptr))
			return fail_call(*h, err == EINVAL ? EIO : err);
		int rc = with_snapshot(*h, false, nullptr, [&](MDB_txn *txn) {
			Tally t;
			return check_records(*h, txn, t);
		});
		if (rc == 0)
			return 0;
		return fail_call(*h, is_damage(rc) ? EIO : errno_of_lmdb(rc));
	});
}

int lmdb_info(DB *db, struct db_info *info) noexcept
{
	LmdbDb *h = usable_handle(db);
	if (h == nullptr)
		return -1;
	return guarded_call(*h, [&] {
		MDB_envinfo env;
		MDB_stat records{}, free_db{};
		uint64_t interiors = 0, meta_entries = 0;
		int rc = with_read(*h, false, nullptr, [&](MDB_txn *txn) {
			int status = mdb_stat(txn, h->env->dbi, &records);
			if (status == 0)
				status = mdb_stat(txn, free_dbi, &free_db);
			if (status == 0)
				status = h->tree->interior_count(txn, interiors);
			if (status == 0)
				status = count_meta_entries(*h, txn, meta_entries);
			if (status == 0)
				status = mdb_env_info(h->env->env, &env);
			return status;
		});
		struct stat st;
		if (rc == 0 && fstat(h->fd, &st) != 0)
			rc = errno;
		if (rc != 0)
			return fail_lmdb(*h, rc);
		uint64_t page = records.ms_psize;
		uint64_t used = (2 + pages_of(records) + pages_of(free_db)) * page;
		uint64_t file = static_cast<uint64_t>(st.st_size);
		info->records = records.ms_entries >= meta_entries + interiors ? records.ms_entries - meta_entries - interiors : 0;
		info->file_bytes = file;
		info->free_bytes = file > used ? file - used : 0;
		info->page_size = static_cast<uint32_t>(page);
		info->format_version = 1;
		info->journal_mode = "copy-on-write";
		char details[256];
		std::snprintf(details, sizeof details,
			"map_bytes: %zu\nlast_transaction: %zu\nreaders: %u\nmost_readers: %u\nkey_chunk_bytes: %zu\n",
			env.me_mapsize, env.me_last_txnid, env.me_numreaders, env.me_maxreaders, h->tree->chunk());
		h->data_out = details;
		info->details = h->data_out.c_str();
		return 0;
	});
}

// The compacting copy, written to a new file beside the database and
// renamed over it.  LMDB's writers and readers map the file they opened:
// one that kept the old file after the rename would lose what it wrote
// later, so compaction needs the handle's presence lock alone, which no
// other handle in any process then holds (EBUSY otherwise).  The new
// file carries both locks before it takes the name, so that an opener
// that finds it waits for the handle to have opened it, and the lock
// file, which LMDB then sets up anew from the new file, is used by no
// one else meanwhile.
int lmdb_compact(DB *db) noexcept
{
	LmdbDb *h = usable_handle(db);
	if (h == nullptr)
		return -1;
	if (h->readonly)
		return fail_call(*h, EPERM);
	if (h->group.open() || h->staged)
		return fail_call(*h, EINVAL);
	if (int err = give_up_snapshot(*h))
		return fail_call(*h, err);
	if (int err = take_writer(h->fd, h->wait_ms))
		return fail_call(*h, err);
	std::string temporary;
	int fd = -1;
	struct stat st;
	int err = take_presence_alone(h->fd);
	if (err == 0 && fstat(h->fd, &st) != 0)
		err = errno;
	if (err == 0)
		err = create_temporary(h->place.dir, 0600, temporary, fd);
	if (err == 0 && (fchmod(fd, st.st_mode & 07777) != 0 || take_presence_alone(fd) != 0 || take_writer(fd, 0) != 0))
		err = errno != 0 ? errno : EIO;
	if (err == 0) {
		EnvCall call(*h->env, h->busy);
		int rc = mdb_env_copyfd2(h->env->env, fd, MDB_CP_COMPACT);
		err = rc == 0 ? 0 : errno_of_lmdb(rc);
	}
	if (err == 0 && fsync(fd) != 0)
		err = errno;
	if (err == 0 && renameat(h->place.dir, temporary.c_str(), h->place.dir, h->place.name.c_str()) != 0)
		err = errno;
	if (err != 0) {
		if (fd >= 0) {
			unlinkat(h->place.dir, temporary.c_str(), 0);
			close(fd);
		}
		share_presence(h->fd);
		drop_writer(h->fd);
		return fail_call(*h, err);
	}
	// The new file is in place: the handle moves to it.
	sync_directory(h->place.dir);
	if (h->read != nullptr)
		mdb_txn_abort(h->read);
	h->read = nullptr;
	h->read_active = false;
	release_env(h->env, h->busy);
	h->env = nullptr;
	close(h->fd);
	h->fd = fd;
	err = acquire_env(h->place.path, fd, st.st_mode, 0, h->busy, h->env);
	share_presence(fd);
	drop_writer(fd);
	if (err != 0) {
		h->env = nullptr;
		return fail_call(*h, err);
	}
	h->tree.emplace(h->env->dbi, h->env->max_key);
	h->synced = true;
	return 0;
}
