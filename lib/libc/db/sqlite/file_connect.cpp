// SPDX-License-Identifier: MIT
// A handle's connection to its file.
//
// How a handle reaches its file, by what lies beside it (file_companions.h):
//   a writer beside a usable log and index connects to them, as SQLite
//     connects (and marks them as the file's where they carry no mark,
//     when it can take the exclusive lock at once);
//   a writer beside none, or those of another database, first makes
//     them under SQLite's exclusive lock, then connects;
//   a reader beside a usable log and index connects to them, opening the
//     log without making one, and the index read-only where it may not
//     write it, so that SQLite makes neither;
//   a reader beside none, or another database's, reads the file alone
//     (file_alone.cpp), and is refused (EACCES) where it would miss
//     commits that way (a log with frames and no index, or a journal).
// Then the connection's first transaction checks the file and brings its
// layout up to date.  Its BEGIN, in which SQLite opens the log and index
// by name, runs under the directory's NameLock, shared, once the name is
// seen to reach the file still and what lies beside it to be the file's:
// a rename over the file after the open found it, or a maker's change of
// the names beside it, would have given it another file's, and the open
// looks again (Connected::look_again).
#include "file_connect.h"

#include "file_alone.h"
#include "file_cache.h"
#include "file_create.h"
#include "file_layout.h"
#include "file_records.h"
#include "file_snapshot.h"
#include "file_target.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// False when the log or index beside the database is there and the
// process may not write it: SQLite then opens the database for reading only.
bool may_write_companions(const Place &place) noexcept
{
	for (const char *suffix : {"-wal", "-shm"}) {
		std::string companion = place.name + suffix;
		if (faccessat(place.dir, companion.c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT)
			return false;
	}
	return true;
}

// What every connection runs with: the lock wait of the handle, the
// sizes that decide where a record goes, and no checkpoint in
// sqlite3_close, whose exclusive lock on the database would make readers
// wait and would delete the log and index a reader may need.
void configure(FileDb &f)
{
	sqlite3 *conn = f.conn.get();
	install_lock_wait(f);
	if (sqlite3_db_config(conn, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) != SQLITE_OK)
		refuse_open(EIO);
	f.record_limit = record_limit_of(conn);
	f.inline_limit = inline_limit_of(conn);
}

// When a commit copies the log into the database (file_tuning.h), and the
// size it cuts the log back to.
std::string checkpoint_policy()
{
	return "PRAGMA wal_autocheckpoint=" + std::to_string(file_tuning::checkpoint_pages) +
		"; PRAGMA journal_size_limit=" + std::to_string(file_tuning::log_size_limit);
}

// Each commit is written to the log before the call returns, so it
// survives the process; sync and close make it survive power loss.
// Readers read beside a writer and never wait for one: a database whose
// log cannot be used is refused.
void use_log(sqlite3 *conn)
{
	// A file last closed in rollback-journal mode switches to the log
	// through a rollback journal; EXTRA syncs the directory once it is
	// gone, so that a cut after the open leaves no journal to replay.
	int rc = exec(conn, "PRAGMA synchronous=EXTRA");
	if (rc != SQLITE_OK)
		refuse_sqlite(conn, rc);
	Statement stmt;
	rc = prepare(conn, "PRAGMA journal_mode=WAL", stmt);
	if (rc == SQLITE_OK)
		rc = sqlite3_step(stmt.get());
	if (rc != SQLITE_ROW)
		refuse_sqlite(conn, rc);
	if (std::strcmp(column_text(stmt.get(), 0), "wal") != 0)
		refuse_open(ENOTSUP);
	stmt.reset();
	rc = exec(conn, "PRAGMA synchronous=NORMAL");
	if (rc == SQLITE_OK)
		rc = exec(conn, checkpoint_policy().c_str());
	if (rc != SQLITE_OK)
		refuse_sqlite(conn, rc);
}

// The name and VFS a connection opens the file by: a writer's the plain
// name; a reader's a URI that keeps SQLite from making the index, or,
// reading alone, from locking and from opening the log at all.
std::string name_to_open(const FileDb &f, const Place &place, const Request &req)
{
	if (req.writable)
		return place.sqlite_name;
	if (f.alone)
		return sqlite_uri(place.sqlite_name, "immutable=1");
	std::string index = place.name + "-shm";
	bool may_write_index = faccessat(place.dir, index.c_str(), W_OK, AT_EACCESS) == 0;
	return sqlite_uri(place.sqlite_name, may_write_index ? "mode=ro" : "readonly_shm=1");
}

void open_connection(FileDb &f, const Place &place, const Request &req)
{
	sqlite3 *raw = nullptr;
	int flags =
		(req.writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY | SQLITE_OPEN_URI) | SQLITE_OPEN_NOMUTEX;
	int rc = sqlite3_open_v2(
		name_to_open(f, place, req).c_str(), &raw, flags, req.writable ? file_vfs_name() : reader_vfs_name());
	f.conn.reset(raw);
	if (raw == nullptr)
		refuse_open(ENOMEM);
	sqlite3_extended_result_codes(raw, 1);
	if (rc != SQLITE_OK)
		refuse_sqlite(raw, rc);
	// Nothing a file's schema names runs with more trust than its maker's
	// own SQL, and no SQL may write the file but through its tables.
	if (sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr) != SQLITE_OK ||
		sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr) != SQLITE_OK)
		refuse_open(EIO);
	if (req.writable && sqlite3_db_readonly(raw, "main") == 1)
		refuse_open(EACCES);
	if (req.nonblocking)
		f.wait_ms = 0;
	configure(f);
}

// SQLite's descriptor of the file conn has open when that is the file at
// the name, the one identified as id; else -1.
int descriptor_of_the_file(sqlite3 *conn, const Place &place, const FileIdentity &id) noexcept
{
	int fd = database_descriptor(conn, place.dir, place.name.c_str());
	FileIdentity opened;
	if (fd < 0 || identity_of(fd, opened) != 0 || opened.ino != id.ino || opened.birth_ns != id.birth_ns)
		return -1;
	return fd;
}

// SQLite's shared lock on the file conn has open, taken outside SQLite,
// which waits only for an exclusive lock: the lock SQLite takes, and
// keeps, at a connection's first transaction in the log.
sqlite3_file *lock_shared(sqlite3 *conn, unsigned wait_ms)
{
	sqlite3_file *file = database_file(conn);
	if (file == nullptr)
		refuse_open(EIO);
	LockWait wait(wait_ms);
	int rc;
	while ((rc = file->pMethods->xLock(file, SQLITE_LOCK_SHARED)) == SQLITE_BUSY && wait.pause()) {
	}
	if (rc != SQLITE_OK)
		refuse_sqlite(conn, rc);
	return file;
}

// Lets go of SQLite's lock taken on a connection's file outside SQLite.
class FileLock {
public:
	explicit FileLock(sqlite3_file *file) noexcept : file_(file) {}
	FileLock(const FileLock &) = delete;
	FileLock &operator=(const FileLock &) = delete;
	~FileLock() { file_->pMethods->xUnlock(file_, SQLITE_LOCK_NONE); }

private:
	sqlite3_file *file_;
};

// Whether the log and index are usable now, looked at under SQLite's
// shared lock on the file conn has open, which waits only for a maker's
// exclusive lock: a writer that finds them usable takes none of its own,
// in whose wait it would keep every new reader out.
bool usable_under_shared_lock(sqlite3 *conn, unsigned wait_ms, const Place &place, const FileIdentity &id)
{
	FileLock held(lock_shared(conn, wait_ms));
	return look_beside(place.dir, place.name, id).usable();
}

// The log and index where they are not usable, made through conn, a
// connection that can write the file, under the exclusive lock, for a
// file that carries this library's mark, whatever its pages hold (a
// checkpoint cut short may have left them torn, for the log to mend);
// one that does not is left to the first transaction to refuse, replace
// or create, with another database's log and index removed.  False when
// the file at the name is not the one identified as id any more.
bool make_log(sqlite3 *conn, unsigned wait_ms, const Place &place, const FileIdentity &id)
{
	if (usable_under_shared_lock(conn, wait_ms, place, id))
		return true;
	sqlite3_file *file = nullptr;
	if (int rc = lock_exclusively(conn, &file, wait_ms); rc != SQLITE_OK)
		refuse_sqlite(conn, rc);
	FileLock held(file);
	NameLock names(place.dir);
	int fd = descriptor_of_the_file(conn, place, id);
	if (fd < 0)
		return false;
	Companions beside = look_beside(place.dir, place.name, id, names);
	if (beside.usable())
		return true;
	if (!marked_as_ours(place.sqlite_name)) {
		int err = beside.owner == Owner::theirs ? remove_theirs(place.dir, place.name) : 0;
		if (err != 0)
			refuse_open(err);
		return true;
	}
	struct stat st;
	if (fstat(fd, &st) != 0)
		refuse_open(errno);
	if (int err = make_companions(place.dir, place.name, st, id, names))
		refuse_open(err);
	return true;
}

// A reader makes them as a writer would where the files it makes are the
// database's own: where the process is root or the file's owner and may
// write it and its directory.  Through a connection of its own, made for
// that and closed again.
bool make_log_for_reader(const FileDb &f, const Place &place, const FileIdentity &id)
{
	sqlite3 *raw = nullptr;
	int rc = sqlite3_open_v2(
		place.sqlite_name.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, file_vfs_name());
	Connection conn(raw);
	if (raw == nullptr)
		refuse_open(ENOMEM);
	if (rc != SQLITE_OK)
		refuse_sqlite(raw, rc);
	return make_log(raw, f.wait_ms, place, id);
}

bool may_make_for_reader(const Place &place) noexcept
{
	struct stat st;
	return fstatat(place.dir, place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
		(geteuid() == 0 || geteuid() == st.st_uid) &&
		faccessat(place.dir, place.name.c_str(), W_OK, AT_EACCESS) == 0 &&
		faccessat(place.dir, ".", W_OK | X_OK, AT_EACCESS) == 0;
}

// Marks a usable log and index that carry no mark as the file's, when the
// exclusive lock can be had at once: no one uses them then.
void mark_log(FileDb &f, const Place &place, const FileIdentity &id) noexcept
{
	sqlite3_file *file = nullptr;
	if (lock_exclusively(f.conn.get(), &file, 0) != SQLITE_OK)
		return;
	FileLock held(file);
	NameLock names(place.dir);
	int fd = descriptor_of_the_file(f.conn.get(), place, id);
	struct stat st;
	if (fd >= 0 && fstat(fd, &st) == 0 && look_beside(place.dir, place.name, id, names).owner == Owner::unknown)
		mark_companions(place.dir, place.name, st, id);
}

// The shared lock of a handle that reads alone, for its first transaction.
class AloneLock {
public:
	explicit AloneLock(FileDb &f) : f_(f)
	{
		if (int err = lock_alone(f))
			refuse_open(err);
	}
	AloneLock(const AloneLock &) = delete;
	AloneLock &operator=(const AloneLock &) = delete;
	~AloneLock() { unlock_alone(f_); }

private:
	FileDb &f_;
};

// Opens the log and index, which SQLite opens by name at a connection's
// first read, under SQLite's shared lock on the file, which SQLite keeps
// from then on, and the directory's NameLock, shared, which keeps every
// maker from changing the names beside it meanwhile (file_companions.h):
// a reader's first transaction begun, a writer's first read done, so
// that its wait for the write lock keeps no maker waiting.  False, with
// nothing begun, when the name no longer reaches the file, or what lies
// beside it is another database's (or, for a reader, not usable): a
// maker changed them before.  rc is SQLite's answer.
bool open_log_and_index(FileDb &f, const Place &place, const Request &req, int &rc)
{
	sqlite3_file *file = lock_shared(f.conn.get(), f.wait_ms);
	NameLock names(place.dir, NameLock::Share::shared);
	Companions beside = look_beside(place.dir, place.name, f.identity, names);
	if (descriptor_of_the_file(f.conn.get(), place, f.identity) < 0 || beside.owner == Owner::theirs ||
		(!req.writable && !beside.usable())) {
		file->pMethods->xUnlock(file, SQLITE_LOCK_NONE);
		return false;
	}
	rc = exec(f.conn.get(), req.writable ? "BEGIN; PRAGMA schema_version; COMMIT" : "BEGIN; PRAGMA schema_version");
	return true;
}

// Whether the file's header asks for a newer SQLite to write it (a write
// version past 2), which SQLite reports at BEGIN IMMEDIATE only when that
// is the connection's first transaction.
bool newer_writer_needed(sqlite3 *conn)
{
	constexpr int write_version_offset = 18;
	sqlite3_file *file = database_file(conn);
	unsigned char version = 0;
	return file != nullptr && file->pMethods->xRead(file, &version, 1, write_version_offset) == SQLITE_OK &&
		version > 2;
}

// The first transaction begun, its log and index opened as
// open_log_and_index says, but for a reader of the file alone, which
// opens neither.  Looks again (false) as that says.
bool begin_first(FileDb &f, const Place &place, const Request &req, int &rc)
{
	sqlite3 *raw = f.conn.get();
	// A reader's BEGIN takes its snapshot, and opens the log, at its first
	// read.
	if (f.alone)
		rc = exec(raw, "BEGIN; PRAGMA schema_version");
	else if (!open_log_and_index(f, place, req, rc))
		return false;
	if (rc != SQLITE_OK && !sqlite3_get_autocommit(raw))
		exec(raw, "ROLLBACK");
	if (rc == SQLITE_OK && req.writable)
		rc = newer_writer_needed(raw) ? SQLITE_READONLY : exec(raw, "BEGIN IMMEDIATE");
	return true;
}

// Checks what the file holds and brings its layout up to date, in one
// transaction; the layout of a new file is made.  The file is not the
// handle's any more (look_again), or foreign or damaged and to be
// replaced with O_TRUNC (replace_file); otherwise it is refused.
Connected check_content(FileDb &f, const Place &place, const Request &req)
{
	sqlite3 *raw = f.conn.get();
	int rc = SQLITE_OK;
	if (!begin_first(f, place, req, rc))
		return Connected::look_again;
	// Opened by name, the log and index may be the file's that was renamed
	// over this one, or be missing a moment while it takes them over.
	bool log_gone = ((rc & 0xff) == SQLITE_CANTOPEN && sqlite3_system_errno(raw) == ENOENT) ||
		rc == SQLITE_READONLY_RECOVERY || rc == SQLITE_READONLY_CANTINIT;
	if (!f.alone && (log_gone || database_descriptor(raw, place.dir, place.name.c_str()) < 0)) {
		if (!sqlite3_get_autocommit(raw))
			exec(raw, "ROLLBACK");
		return Connected::look_again;
	}
	if (rc == SQLITE_READONLY_DIRECTORY)
		refuse_open(EACCES);
	if (rc == SQLITE_READONLY && !may_write_companions(place))
		refuse_open(EACCES);
	if (rc == SQLITE_READONLY)  // the header asks for a newer SQLite to write it
		refuse_open(EINVAL);
	if (rc != SQLITE_OK && (rc & 0xff) != SQLITE_NOTADB)
		refuse_sqlite(raw, rc);
	int version = 0;
	Content content = rc == SQLITE_OK ? content_of(raw, version) : Content::foreign;
	if (content == Content::ours && req.writable) {
		rc = migrate_layout(raw, version, f.inline_limit);
		if (is_damage(rc))
			content = Content::damaged;
	}
	if (content == Content::ours && rc == SQLITE_OK && req.truncate) {
		rc = truncate_layout(raw);
		if (is_damage(rc))
			content = Content::damaged;
	}
	if (content == Content::foreign || content == Content::damaged) {
		exec(raw, "ROLLBACK");
		if (!req.truncate)
			refuse_open(content == Content::foreign ? EINVAL : EIO);
		return Connected::replace_file;
	}
	if (content == Content::empty) {
		if (!req.writable || !(req.create || req.truncate))
			refuse_open(EINVAL);
		rc = create_layout(raw);
	}
	if (rc == SQLITE_OK)
		rc = exec(raw, "COMMIT");
	if (rc != SQLITE_OK)
		refuse_sqlite(raw, rc);
	return Connected::yes;
}

// The first transaction, under the shared lock of a handle that reads
// alone, which first makes sure that the file alone is the whole
// database (file_alone.h).
Connected first_transaction(FileDb &f, const Place &place, const Request &req)
{
	if (!f.alone)
		return check_content(f, place, req);
	AloneLock lock(f);
	if (!change_counter_of(f, f.alone_counter))
		refuse_open(EIO);
	AloneState state = alone_state(f, place.dir);
	if (state == AloneState::refused)
		refuse_open(EACCES);
	if (state != AloneState::whole)
		return Connected::look_again;
	return check_content(f, place, req);
}

// What a connection needs once the file is known to hold a database of
// this library.
void finish(FileDb &f, const Place &place)
{
	sqlite3 *conn = f.conn.get();
	if (int rc = set_first_page_cache(f); rc != SQLITE_OK)
		refuse_sqlite(conn, rc);
	if (int rc = prepare_records(f); rc != SQLITE_OK)
		refuse_sqlite(conn, rc);
	f.fd = database_descriptor(conn, place.dir, place.name.c_str());
}

}  // namespace

Connected connect(FileDb &f, const Place &place, const Request &req, const FileIdentity &id)
{
	Companions beside = look_beside(place.dir, place.name, id);
	if (!req.writable && !beside.usable() && !beside.journal && may_make_for_reader(place)) {
		if (req.nonblocking)
			f.wait_ms = 0;
		if (!make_log_for_reader(f, place, id))
			return Connected::look_again;
		beside = look_beside(place.dir, place.name, id);
	}
	f.readonly = !req.writable;
	f.alone = !req.writable && !beside.usable() && !beside.journal;
	if (f.alone && !alone_allowed(beside))
		refuse_open(EACCES);
	f.file_name = place.name;
	f.sqlite_name = place.sqlite_name;
	f.identity = id;
	open_connection(f, place, req);
	if (descriptor_of_the_file(f.conn.get(), place, id) < 0)
		return Connected::look_again;
	if (req.writable && !beside.usable() && !make_log(f.conn.get(), f.wait_ms, place, id))
		return Connected::look_again;
	if (req.writable && beside.usable() && beside.owner == Owner::unknown)
		mark_log(f, place, id);
	Connected connected = first_transaction(f, place, req);
	if (connected != Connected::yes)
		return connected;
	if (req.writable)
		use_log(f.conn.get());
	finish(f, place);
	return Connected::yes;
}
