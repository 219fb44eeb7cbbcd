// SPDX-License-Identifier: MIT
// The calls that tend an LMDB database as a whole: its figures, its
// check and its compaction.
#include "lmdb_handle.h"

#include "lmdb_locks.h"
#include "lmdb_tuning.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr MDB_dbi free_dbi = 0;  // LMDB's own database of free pages
constexpr char meta_tag = 0x00;  // of the entries that hold no record

uint64_t pages_of(const MDB_stat &st) noexcept
{
	return st.ms_branch_pages + st.ms_leaf_pages + st.ms_overflow_pages;
}

// The entries of the main database that hold no record's data or node.
int count_meta_entries(const LmdbDb &h, MDB_txn *txn, uint64_t &count)
{
	MDB_cursor *cursor = nullptr;
	int rc = mdb_cursor_open(txn, h.env->dbi, &cursor);
	MDB_val k{}, v;
	for (rc = rc != 0 ? rc : mdb_cursor_get(cursor, &k, &v, MDB_FIRST);
		rc == 0 && k.mv_size > 0 && *static_cast<const char *>(k.mv_data) == meta_tag;
		rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT))
		count++;
	if (cursor != nullptr)
		mdb_cursor_close(cursor);
	return rc == MDB_NOTFOUND ? 0 : rc;
}

// The pages LMDB's free list holds for reuse, as mdb_stat -f counts
// them: each entry of its database is a list of pages, its count first.
int count_free_pages(MDB_txn *txn, uint64_t &count)
{
	MDB_cursor *cursor = nullptr;
	int rc = mdb_cursor_open(txn, free_dbi, &cursor);
	MDB_val k, v;
	for (rc = rc != 0 ? rc : mdb_cursor_get(cursor, &k, &v, MDB_FIRST); rc == 0;
		rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT)) {
		size_t listed = 0;
		if (v.mv_size >= sizeof listed)
			std::memcpy(&listed, v.mv_data, sizeof listed);
		count += listed;
	}
	if (cursor != nullptr)
		mdb_cursor_close(cursor);
	return rc == MDB_NOTFOUND ? 0 : rc;
}

// The slots of LMDB's reader table that a process holds, as
// mdb_reader_list tells them: live, or stale, whose process is gone
// (which a writer clears, as mdb_reader_check does; this count clears
// none).  A process that took a dead one's pid counts as live.
struct ReaderSlots {
	unsigned live = 0, stale = 0;
};

int count_reader_slot(const char *line, void *context)
{
	int pid = 0;
	if (std::sscanf(line, "%d", &pid) != 1 || pid <= 0)
		return 0;  // the heading, or the line that says there is none
	ReaderSlots &slots = *static_cast<ReaderSlots *>(context);
	bool gone = kill(pid, 0) != 0 && errno == ESRCH;
	(gone ? slots.stale : slots.live)++;
	return 0;
}

// The figures of db_info's details, as lines "name: value".
std::string details_of(const LmdbDb &h, const MDB_envinfo &env, const MDB_stat &records, uint64_t free_pages)
{
	ReaderSlots slots;
	mdb_reader_list(h.env->env, count_reader_slot, &slots);
	char details[512];
	std::snprintf(details, sizeof details,
		"map_bytes: %zu\nlast_transaction: %zu\nreaders: %u\nstale_readers: %u\nmost_readers: %u\n"
		"free_pages: %llu\ndepth: %u\nkey_chunk_bytes: %zu\n",
		env.me_mapsize, env.me_last_txnid, slots.live, slots.stale, env.me_maxreaders,
		static_cast<unsigned long long>(free_pages), records.ms_depth, h.tree->chunk());
	return details;
}

// The check of the snapshot the handle holds, whose pages no commit
// reuses meanwhile, renewed while commits keep writing its meta page anew
// first: 0, or an errno, EAGAIN when they never paused.  May throw.
int check_held_snapshot(LmdbDb &h)
{
	int err = EAGAIN;
	for (int tries = 0; err == EAGAIN && tries < lmdb_tuning::most_check_snapshots; tries++) {
		int rc = with_snapshot(h, false, nullptr,
			[&](MDB_txn *) { return verify_snapshot(h.fd, h.read_txnid, FileReading::every_page); });
		err = rc == 0 ? 0 : errno_of_lmdb(rc);
	}
	return err;
}

}  // namespace

// The check of the whole file (lmdb_verify.cpp), of the committed
// database: inside a group, where no commit comes, as the file is;
// outside one, of the handle's snapshot, or, when commits never let the
// check read its meta page, as verify_file reads it.  Like every call
// that hands out nothing, it leaves the handle holding no snapshot.
Outcome LmdbDb::check()
{
	bool in_group = write != nullptr;
	int err = in_group ? EAGAIN : check_held_snapshot(*this);
	if (err == EAGAIN)
		err = verify_file(fd, wait_ms, in_group, FileReading::every_page);
	if (err == EINVAL)
		err = EIO;
	return Outcome::of_errno(err, err == EIO ? "the structure of the data file" : nullptr);
}

Outcome LmdbDb::info(struct db_info &out)
{
	MDB_envinfo figures;
	MDB_stat records{}, free_db{};
	uint64_t interiors = 0, meta_entries = 0, free_pages = 0;
	int rc = with_read(*this, false, nullptr, [&](MDB_txn *txn) {
		int status = mdb_stat(txn, env->dbi, &records);
		if (status == 0)
			status = mdb_stat(txn, free_dbi, &free_db);
		if (status == 0)
			status = tree->interior_count(txn, interiors);
		if (status == 0)
			status = count_meta_entries(*this, txn, meta_entries);
		if (status == 0)
			status = count_free_pages(txn, free_pages);
		if (status == 0)
			status = mdb_env_info(env->env, &figures);
		return status;
	});
	struct stat st;
	if (rc == 0 && fstat(fd, &st) != 0)
		rc = errno;
	if (rc != 0)
		return outcome_of_lmdb(rc);
	uint64_t page = records.ms_psize;
	uint64_t used = (2 + pages_of(records) + pages_of(free_db)) * page;
	uint64_t file = static_cast<uint64_t>(st.st_size);
	out.records =
		records.ms_entries >= meta_entries + interiors ? records.ms_entries - meta_entries - interiors : 0;
	out.file_bytes = file;
	out.free_bytes = file > used ? file - used : 0;
	out.page_size = static_cast<uint32_t>(page);
	out.format_version = 1;
	out.journal_mode = "copy-on-write";
	data_out = details_of(*this, figures, records, free_pages);
	out.details = data_out.c_str();
	return Outcome::done();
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
Outcome LmdbDb::compact() noexcept
{
	LmdbDb *h = this;
	if (staged)
		return Outcome::failed(EINVAL, "db_compact of a staged database");
	if (int err = give_up_snapshot(*h))
		return Outcome::failed(err);
	if (int err = take_writer_of_named(*h))
		return Outcome::failed(err, err == EAGAIN ? "the writer lock, which another handle holds" : nullptr);
	std::string temporary;
	int fd = -1;
	struct stat st;
	int err = take_presence_alone(h->fd);
	if (err == 0 && fstat(h->fd, &st) != 0)
		err = errno;
	if (err == 0)
		err = create_temporary(h->place.dir, 0600, temporary, fd);
	if (err == 0 &&
		(fchmod(fd, st.st_mode & 07777) != 0 || take_presence_alone(fd) != 0 || take_writer(fd, 0) != 0))
		err = errno != 0 ? errno : EIO;
	if (err == 0) {
		EnvCall call(*h->env, h->busy);
		int rc = mdb_env_copyfd2(h->env->env, fd, MDB_CP_COMPACT);
		err = rc == 0 ? 0 : errno_of_lmdb(rc);
	}
	if (err == 0 && fsync(fd) != 0)
		err = errno;
	// A database published over this one while the copy was made keeps
	// its name.
	if (err == 0 && lost_its_name(*h))
		err = ESTALE;
	if (err == 0 && renameat(h->place.dir, temporary.c_str(), h->place.dir, h->place.name.c_str()) != 0)
		err = errno;
	if (err != 0) {
		if (fd >= 0) {
			unlinkat(h->place.dir, temporary.c_str(), 0);
			::close(fd);
		}
		share_presence(h->fd);
		drop_writer(h->fd);
		return Outcome::failed(
			err, err == EBUSY ? "db_compact beside another handle on the database" : nullptr);
	}
	// The new file is in place: the handle moves to it.
	sync_directory(h->place.dir);
	release_snapshot(*h);
	release_env(h->env, h->busy);
	h->env = nullptr;
	::close(h->fd);
	h->fd = fd;
	err = acquire_env(h->place, h->place.path, fd, 0, h->busy, h->env);
	share_presence(fd);
	drop_writer(fd);
	if (err != 0) {
		h->env = nullptr;
		return Outcome::failed(err, "the environment of the compacted file");
	}
	h->tree.emplace(h->env->dbi, h->env->max_key);
	h->synced = true;
	return Outcome::done();
}
