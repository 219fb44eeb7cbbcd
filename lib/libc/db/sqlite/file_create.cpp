// SPDX-License-Identifier: MIT
// New database files, put in place whole (file_create.h).  A new file is
// written and synced under a temporary name, then renamed to its own
// without replacing anything there, under SQLite's exclusive lock, which
// it keeps until the journal, log and index that an earlier database of
// the name may have left are gone; a foreign or damaged file replaced on
// O_TRUNC is rewritten in place, under SQLite's exclusive lock, so that
// every connection on it, opened before or after, keeps agreeing on its
// locks and on the journal and log beside it.
#include "file_create.h"

#include "file_companions.h"
#include "file_handle.h"
#include "file_layout.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>

namespace {

// A file of a temporary name the library made, removed with its owner
// unless it was renamed away.
class TempFile {
public:
	explicit TempFile(int dir) noexcept : dir_(dir) {}
	TempFile(const TempFile &) = delete;
	TempFile &operator=(const TempFile &) = delete;
	~TempFile()
	{
		if (!name_.empty())
			unlinkat(dir_, name_.c_str(), 0);
	}

	int create(mode_t file_mode)
	{
		int fd = -1;
		int err = create_temporary(dir_, file_mode, name_, fd);
		fd_ = Descriptor(fd);
		return err;
	}

	int fd() const noexcept { return fd_.get(); }
	// Closing a descriptor of a file drops every POSIX lock the process
	// holds on it, SQLite's among them: done before SQLite locks it.
	void close_descriptor() noexcept { fd_ = Descriptor(); }
	const std::string &name() const noexcept { return name_; }
	void renamed() noexcept { name_.clear(); }

private:
	int dir_;
	std::string name_;
	Descriptor fd_;
};

int write_all(int fd, const std::string &bytes)
{
	size_t done = 0;
	while (done < bytes.size()) {
		ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return n < 0 ? errno : EIO;
		done += static_cast<size_t>(n);
	}
	return fsync(fd) == 0 ? 0 : errno;
}

}  // namespace

namespace {

// Where an SQLite file's header keeps the count of its changes, and the
// copy of it that says the header's page count is current.
constexpr size_t change_counter_offset = 24;
// Where it keeps the file format versions a writer and a reader must
// know, and the version that means WAL mode.
constexpr size_t write_version_offset = 18;
constexpr size_t read_version_offset = 19;
constexpr char wal_format_version = 2;
constexpr size_t version_valid_for_offset = 92;

}  // namespace

int lock_exclusively(sqlite3 *conn, sqlite3_file **locked, unsigned wait_ms)
{
	sqlite3_file *&file = *locked;
	int rc = sqlite3_file_control(conn, "main", SQLITE_FCNTL_FILE_POINTER, &file);
	if (rc != SQLITE_OK || file == nullptr || file->pMethods == nullptr)
		return rc != SQLITE_OK ? rc : SQLITE_IOERR;
	const sqlite3_io_methods &io = *file->pMethods;
	LockWait wait(wait_ms);
	for (;;) {
		// Waiting for the reserved lock, a shared one would keep the
		// holder of the reserved lock from ever taking the exclusive one.
		rc = io.xLock(file, SQLITE_LOCK_SHARED);
		if (rc == SQLITE_OK)
			rc = io.xLock(file, SQLITE_LOCK_RESERVED);
		if (rc != SQLITE_BUSY)
			break;
		io.xUnlock(file, SQLITE_LOCK_NONE);
		if (!wait.pause())
			return rc;
	}
	if (rc == SQLITE_OK)
		while ((rc = io.xLock(file, SQLITE_LOCK_EXCLUSIVE)) == SQLITE_BUSY && wait.pause()) {
		}
	if (rc != SQLITE_OK)
		io.xUnlock(file, SQLITE_LOCK_NONE);
	return rc;
}

namespace {

// A connection that reads the file sqlite_name as it is on disk, without
// a lock and without its journal or log, and makes no file beside it.
// Closing it drops no lock of the process's on the file: SQLite keeps the
// descriptor of a file that another connection holds locks on.
Connection open_on_disk(const std::string &sqlite_name)
{
	sqlite3 *raw = nullptr;
	int rc = sqlite3_open_v2(sqlite_uri(sqlite_name, "immutable=1").c_str(), &raw,
		SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, reader_vfs_name());
	Connection conn(raw);
	if (raw == nullptr)
		throw std::bad_alloc();
	if (rc == SQLITE_OK)
		rc = sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
	if (rc != SQLITE_OK)
		refuse_sqlite(raw, rc);
	return conn;
}

// Whether the file holds a sound database of this library, read as it is
// on disk: for a caller that holds the exclusive lock.
bool holds_sound_database(const FileTarget &target)
{
	Connection conn = open_on_disk(target.sqlite_name);
	int version = 0;
	if (content_of(conn.get(), version) != Content::ours)
		return false;
	Statement check;
	return prepare(conn.get(), "PRAGMA quick_check(1)", check) == SQLITE_OK &&
		sqlite3_step(check.get()) == SQLITE_ROW && std::strcmp(column_text(check.get(), 0), "ok") == 0;
}

}  // namespace

int publish_database(const FileTarget &target, const std::string &image, mode_t file_mode, int access)
{
	TempFile temp(target.dir.get());
	if (int err = temp.create(file_mode))
		return err;
	if (int err = write_all(temp.fd(), image))
		return err;
	if (Descriptor opened(openat(target.dir.get(), temp.name().c_str(), access | O_NOFOLLOW | O_CLOEXEC));
		opened.get() < 0)
		return errno;
	temp.close_descriptor();
	if (int err = put_database_in_place(target.dir.get(), directory_name(target), temp.name(), target.name, false))
		return err;
	temp.renamed();
	return sync_directory(target.dir.get());
}

std::string directory_name(const FileTarget &target)
{
	return target.sqlite_name.substr(0, target.sqlite_name.size() - target.name.size());
}

namespace {

// A connection to the file from in dir that can write it, as SQLite's
// exclusive lock needs.  A file made for a caller that may only read it
// (mode 0444, say) is one its owner may not write: SQLite would open it
// read-only, and its lock fail.  Such a file lends its owner the write
// permission while SQLite opens it, then has its mode back; SQLite's
// descriptor stays writable.  No other process knows the file yet.
int open_writable(int dir, const std::string &directory, const std::string &from, Connection &out)
{
	struct stat st;
	if (fstatat(dir, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
		return errno;
	mode_t mode = st.st_mode & 07777;
	bool lent = (mode & S_IWUSR) == 0;
	if (lent && fchmodat(dir, from.c_str(), mode | S_IWUSR, 0) != 0)
		return errno;
	sqlite3 *raw = nullptr;
	int rc = sqlite3_open_v2(
		(directory + from).c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, file_vfs_name());
	out.reset(raw);
	int err = raw == nullptr ? ENOMEM : rc != SQLITE_OK ? errno_of_sqlite(raw, rc) : 0;
	if (lent && fchmodat(dir, from.c_str(), mode, 0) != 0 && err == 0)
		err = errno;
	if (err == 0 && sqlite3_db_readonly(raw, "main") != 0)
		err = EACCES;
	return err;
}

}  // namespace

bool marked_as_ours(const std::string &sqlite_name)
{
	try {
		Connection conn = open_on_disk(sqlite_name);
		sqlite3_file *file = nullptr;
		unsigned char header[72] = {};
		return sqlite3_file_control(conn.get(), "main", SQLITE_FCNTL_FILE_POINTER, &file) == SQLITE_OK &&
			file != nullptr && file->pMethods != nullptr &&
			file->pMethods->xRead(file, header, sizeof header, 0) == SQLITE_OK &&
			std::memcmp(header, "SQLite format 3", 16) == 0 &&
			(uint32_t{header[68]} << 24 | uint32_t{header[69]} << 16 | uint32_t{header[70]} << 8 |
				header[71]) == static_cast<uint32_t>(application_id);
	} catch (...) {
		return false;
	}
}

namespace {

// Renames from to to in dir, replacing a database of this library there
// but nothing else (EINVAL, as an open refuses another program's file).
int rename_over_database(int dir, const std::string &directory, const std::string &from, const std::string &to)
{
	struct stat st;
	if (fstatat(dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
		return errno == ENOENT ? rename_without_replacing(dir, from, to) : errno;
	if (!S_ISREG(st.st_mode) || !marked_as_ours(directory + to))
		return EINVAL;
	return renameat(dir, from.c_str(), dir, to.c_str()) == 0 ? 0 : errno;
}

// The log, index and mark of the file conn has open as to in dir, made
// anew, so that no reader of it makes any.  Where they cannot be made,
// there are none: the first writer makes them.
void make_fresh_companions(sqlite3 *conn, int dir, const std::string &to, const NameLock &held)
{
	int fd = database_descriptor(conn, dir, to.c_str());
	struct stat st;
	FileIdentity id;
	if (fd < 0 || fstat(fd, &st) != 0 || identity_of(fd, id) != 0 || make_companions(dir, to, st, id, held) != 0)
		remove_companions(dir, to);
}

}  // namespace

bool stageable_over(const FileTarget &target)
{
	struct stat st;
	return fstatat(target.dir.get(), target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
		marked_as_ours(target.sqlite_name);
}

// The order is what makes this safe beside other processes.  Before the
// rename no other process can know the file, so the lock is taken at
// once.  From the rename on, a connection in any process that opens the
// name finds this file, and SQLite takes a shared lock on a database
// file before it looks for a hot journal or opens the log and its index:
// the exclusive lock keeps it waiting, as for any writer, until the names
// are cleared and the new log, index and mark made (an opener that looks
// at them before it locks sees them as some other database's, or missing,
// and looks again under the lock: file_companions.h).  A journal, log or
// index beside the name then belongs to no database that has the name:
// no one has used this file yet.  Without replace, the rename replaced
// nothing, so no other file had the name: they are an earlier database's,
// removed by its name, which SQLite would otherwise replay into this one
// or share with it.  With replace, they are the replaced database's,
// whose handles keep their own descriptors of them: only the names go.
// Of two processes creating the name at once, one rename succeeds; the
// other removes nothing.  Clearing the names before the rename would not
// be safe: another creator's file could take the name meanwhile, and a
// live log beside it would be removed.
int put_database_in_place(
	int dir, const std::string &directory, const std::string &from, const std::string &to, bool replace)
{
	Connection lock;
	if (int err = open_writable(dir, directory, from, lock))
		return err;
	sqlite3_file *file = nullptr;
	if (int rc = lock_exclusively(lock.get(), &file); rc != SQLITE_OK)
		return errno_of_sqlite(lock.get(), rc);
	NameLock names(dir);
	int err = replace ? rename_over_database(dir, directory, from, to) : rename_without_replacing(dir, from, to);
	if (err != 0)
		return err;
	remove_companions(dir, to);
	make_fresh_companions(lock.get(), dir, to, names);
	return 0;
}

bool foreign_without_log(const FileTarget &target)
{
	struct stat st;
	if (fstatat(target.dir.get(), (target.name + "-wal").c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
		return false;
	Connection conn = open_on_disk(target.sqlite_name);
	int version = 0;
	return content_of(conn.get(), version) == Content::foreign;
}

// Replaces a foreign or damaged file with a new database, in place, so
// that every connection on it, opened before or after, keeps agreeing on
// its locks and on the journal and log beside it.  The file is locked
// first, so that no one is using it or its log, and examined again under
// the lock: only another process replacing it first could have made it a
// database of this library meanwhile, and then it is left as it is.
void replace_foreign(const FileTarget &target, const std::string &image)
{
	sqlite3 *raw = nullptr;
	int rc = sqlite3_open_v2(
		target.sqlite_name.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, file_vfs_name());
	Connection lock(raw);
	if (raw == nullptr)
		throw std::bad_alloc();
	sqlite3_file *file = nullptr;
	if (rc == SQLITE_OK)
		rc = lock_exclusively(raw, &file);
	if (rc != SQLITE_OK)
		refuse_sqlite(raw, rc);
	// A file renamed over this one meanwhile is for the open to look at.
	NameLock names(target.dir.get());
	if (database_descriptor(raw, target.dir.get(), target.name.c_str()) < 0 || holds_sound_database(target))
		return;
	// The old file's journal and log, which SQLite would otherwise replay
	// onto the new one.
	for (const char *suffix : {"-journal", "-wal"})
		unlinkat(target.dir.get(), (target.name + suffix).c_str(), 0);
	const sqlite3_io_methods &io = *file->pMethods;
	std::string bytes = image;
	// A connection that cached the old file's pages drops them when it
	// finds the change counter changed.
	unsigned char counter[4] = {};
	if (io.xRead(file, counter, sizeof counter, change_counter_offset) == SQLITE_OK) {
		uint32_t next = (uint32_t{counter[0]} << 24 | uint32_t{counter[1]} << 16 | uint32_t{counter[2]} << 8 |
					counter[3]) +
			1;
		for (size_t at : {change_counter_offset, version_valid_for_offset})
			for (int i = 0; i < 4; i++)
				bytes[at + static_cast<size_t>(i)] = static_cast<char>(next >> (24 - 8 * i));
	}
	rc = io.xTruncate(file, 0);
	if (rc == SQLITE_OK)
		rc = io.xWrite(file, bytes.data(), static_cast<int>(bytes.size()), 0);
	if (rc == SQLITE_OK)
		rc = io.xSync(file, SQLITE_SYNC_NORMAL);
	if (rc != SQLITE_OK)
		refuse_sqlite(raw, rc);
}

std::string new_database_image()
{
	sqlite3 *raw = nullptr;
	int rc = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
	Connection conn(raw);
	if (raw == nullptr)
		throw std::bad_alloc();
	if (rc == SQLITE_OK)
		rc = create_layout(raw);
	if (rc != SQLITE_OK)
		refuse_sqlite(raw, rc);
	sqlite3_int64 size = 0;
	unsigned char *bytes = sqlite3_serialize(raw, "main", &size, 0);
	if (bytes == nullptr)
		throw std::bad_alloc();
	std::string image(reinterpret_cast<const char *>(bytes), static_cast<size_t>(size));
	sqlite3_free(bytes);
	// Born in WAL mode, as its header's format versions say: no opener
	// has to switch it, which would need the file to itself.
	image.at(write_version_offset) = image.at(read_version_offset) = wal_format_version;
	return image;
}
