// SPDX-License-Identifier: MIT
// Opening a file handle: the kinds of file in the way, the connection
// and what it runs with, the layout made current, and the log every
// writer uses.  Each step refuses by throwing OpenError (file_os.h);
// db_file_open frees what was made and reports the errno.  A file that
// another process creates or replaces meanwhile is looked at again, a
// few times at most.
#include "file_calls.h"
#include "file_create.h"
#include "file_handle.h"
#include "file_layout.h"
#include "file_records.h"
#include "file_snapshot.h"
#include "file_target.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A database file is a regular file of one name: a second name would
// give it a second journal and log.
void check_file(const struct stat &st)
{
	if (int err = check_database_file(st))
		refuse(err);
}

// SQLite opens the files beside a database by itself: a FIFO there would
// block it, a directory would leave it half working, and a second name
// would let another database's file share it.
void check_companions(const FileTarget &target)
{
	for (const char *suffix : companion_suffixes) {
		struct stat st;
		if (fstatat(target.dir.get(), (target.name + suffix).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
			check_file(st);
	}
}

// False when the log or index beside the database is there and the
// process may not write it: SQLite then opens the database for reading only.
bool may_write_companions(const FileTarget &target) noexcept
{
	for (const char *suffix : {"-wal", "-shm"}) {
		std::string companion = target.name + suffix;
		if (faccessat(target.dir.get(), companion.c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT)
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
		refuse(EIO);
	f.record_limit = record_limit_of(conn);
	f.inline_limit = inline_limit_of(conn);
}

// When a commit copies the log into the database (tuning::), and the
// size it cuts the log back to.
std::string checkpoint_policy()
{
	return "PRAGMA wal_autocheckpoint=" + std::to_string(tuning::checkpoint_pages) +
		"; PRAGMA journal_size_limit=" + std::to_string(tuning::log_size_limit);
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
		refuse(ENOTSUP);
	stmt.reset();
	rc = exec(conn, "PRAGMA synchronous=NORMAL");
	if (rc == SQLITE_OK)
		rc = exec(conn, checkpoint_policy().c_str());
	if (rc != SQLITE_OK)
		refuse_sqlite(conn, rc);
}

struct Request {
	bool writable;
	bool create;
	bool truncate;
	bool nonblocking;  // no call waits for another writer
};

// Opens the connection and leaves the file holding a database of this
// library.  Returns false when the file is foreign or damaged and is to
// be replaced.
bool connect(FileDb &f, const FileTarget &target, const Request &req)
{
	sqlite3 *raw = nullptr;
	int flags = (req.writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOMUTEX;
	int rc = sqlite3_open_v2(target.sqlite_name.c_str(), &raw, flags, file_vfs_name());
	f.conn.reset(raw);
	if (raw == nullptr)
		refuse(ENOMEM);
	sqlite3_extended_result_codes(raw, 1);
	if (rc != SQLITE_OK)
		refuse_sqlite(raw, rc);
	// Nothing a file's schema names runs with more trust than its maker's
	// own SQL, and no SQL may write the file but through its tables.
	if (sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr) != SQLITE_OK ||
	    sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr) != SQLITE_OK)
		refuse(EIO);
	if (req.writable && sqlite3_db_readonly(raw, "main") == 1)
		refuse(EACCES);
	if (req.nonblocking)
		f.wait_ms = 0;
	configure(f);

	rc = exec(raw, req.writable ? "BEGIN IMMEDIATE" : "BEGIN");
	if (rc == SQLITE_READONLY_DIRECTORY)
		refuse(EACCES);
	if (rc == SQLITE_READONLY && !may_write_companions(target))
		refuse(EACCES);
	if (rc == SQLITE_READONLY)  // the header asks for a newer SQLite to write it
		refuse(EINVAL);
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
			refuse(content == Content::foreign ? EINVAL : EIO);
		f.conn.reset();
		return false;
	}
	if (content == Content::empty) {
		if (!req.writable || !(req.create || req.truncate))
			refuse(EINVAL);
		rc = create_layout(raw);
	}
	if (rc == SQLITE_OK)
		rc = exec(raw, "COMMIT");
	if (rc != SQLITE_OK)
		refuse_sqlite(raw, rc);
	if (req.writable)
		use_log(raw);
	return true;
}

void open_into(FileDb &f, const char *path, int open_flags, mode_t file_mode)
{
	int access = open_flags & O_ACCMODE;
	if (access != O_RDONLY && access != O_WRONLY && access != O_RDWR)
		refuse(EINVAL);
	Request req{access != O_RDONLY, (open_flags & O_CREAT) != 0, (open_flags & O_TRUNC) != 0,
		(open_flags & O_NONBLOCK) != 0};
	if (req.truncate && !req.writable)
		refuse(EINVAL);
	FileTarget target;
	if (int err = find_target(path, open_flags, target))
		refuse(err);

	bool created = false;
	for (int looks = 0;; looks++) {
		if (looks == tuning::most_open_looks)
			refuse(EAGAIN);
		struct stat st;
		if (fstatat(target.dir.get(), target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
			if (errno != ENOENT || !req.create)
				refuse(errno);
			int err = publish_database(target, new_database_image(), file_mode, req.writable ? O_RDWR : O_RDONLY);
			if (err != 0 && err != EEXIST)
				refuse(err);
			created = err == 0;
			continue;
		}
		if (req.create && (open_flags & O_EXCL) && !created)
			refuse(EEXIST);
		check_file(st);
		// A writer makes and removes the journal and log beside the file.
		if (req.writable && faccessat(target.dir.get(), ".", W_OK | X_OK, AT_EACCESS) != 0)
			refuse(errno);
		check_companions(target);
		if (!req.truncate && foreign_without_log(target))
			refuse(EINVAL);
		if (connect(f, target, req))
			break;
		replace_foreign(target, new_database_image());
	}
	f.readonly = !req.writable;
	f.made_here = created;
	sqlite3 *conn = f.conn.get();
	// Set once the file is known to be a database of this library.
	std::string cache = "PRAGMA cache_size=-" + std::to_string(tuning::page_cache_kib);
	if (int rc = exec(conn, cache.c_str()); rc != SQLITE_OK)
		refuse_sqlite(conn, rc);
	if (int rc = prepare_records(f); rc != SQLITE_OK)
		refuse_sqlite(conn, rc);
	f.fd = database_descriptor(conn, file_vfs_name(), target.dir.get(), target.name.c_str());
	f.dir = std::move(target.dir);
}

// What the process does once, before its first handle: the thread's
// state and the fork handlers.
void register_process() noexcept
{
	static std::once_flag registered;
	std::call_once(registered, [] {
		register_snapshots();
		register_fork_watch();
	});
}

}  // namespace

DB *db_file_open(const char *path, int open_flags, mode_t file_mode, DBTYPE type) noexcept
{
	if (path == nullptr || type != DB_BTREE) {
		errno = EINVAL;
		return nullptr;
	}
	register_process();
	FileDb *f = new (std::nothrow) FileDb;
	if (f == nullptr) {
		errno = ENOMEM;
		return nullptr;
	}
	f->generation = process_generation();
	int err = 0;
	try {
		open_into(*f, path, open_flags, file_mode);
		fill_handle(f->db, file_slots, *f);
		assert_legal(*f);
		return &f->db;
	} catch (...) {
		err = errno_of_open_failure();
	}
	delete f;
	errno = err;
	return nullptr;
}
