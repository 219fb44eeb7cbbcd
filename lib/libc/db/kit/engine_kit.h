// SPDX-License-Identifier: MIT
// The engine kit: what every engine of this library does the same way,
// so that an engine holds only its own storage code.
//
// The contract every engine keeps (see ndbm_db(3)):
// - A call that fails marks the handle failed (db_state::failed, which
//   dbm_error reads), sets errno and returns -1; fail_call does all three.
// - No exception leaves a call: guarded_call turns one into a failed call,
//   std::bad_alloc into ENOMEM and anything else into EIO.
// - The errno of a call that cannot start: EINVAL for a flag the slot does
//   not take or a DBT with a null pointer and a size, E2BIG for a key or
//   data past the engine's limit, EPERM for a write on a read-only
//   handle, ECANCELED inside a failed group, ESTALE on a handle that
//   crossed fork().
// - Groups: once a store or delete of an open group fails, the group is
//   failed and undone; every later record call fails with ECANCELED until
//   db_commit, which fails with the errno of the write that failed it, or
//   db_rollback.  Group holds that state.
// - Read groups: db_begin on a read-only handle begins one where the
//   engine offers it (every read until its end sees one snapshot, taken
//   when db_begin returns), else fails with EPERM.  Group holds its state
//   too: failed once the engine loses the snapshot; a refused store or
//   delete does not fail it.
// - A walk reads ahead in batches: walk_first_batch records at first,
//   twice as many each time up to walk_most_records, fewer when a batch
//   passed walk_most_bytes.
// - A handle is usable only in the process that opened it: each fork()
//   gives the child a new process_generation(), and a handle opened in
//   another generation fails with ESTALE.
// - A wait for another handle's lock ends at a deadline of the monotonic
//   clock, signals or not (LockWait).
#pragma once

#include <ndbm/db.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

// Names "scheme://...": the scheme a letter, then letters, digits, "+",
// "-" and ".", matched without regard to case.  The length of the scheme
// that starts name, or 0 when name is a plain path.
size_t scheme_length(const char *name) noexcept;
// Whether scheme is a well-formed scheme on its own.
bool valid_scheme(const char *scheme) noexcept;
// Whether name is "scheme://..." for this scheme, in any case; after is
// then set to what follows "://".
bool has_scheme(const char *name, const char *scheme, const char **after) noexcept;

// Marks the handle failed, sets errno to err and returns -1.
int fail_call(db_state &state, int err) noexcept;

// Inside a catch block: the errno the exception being handled becomes,
// ENOMEM for std::bad_alloc and EIO for anything else.
int errno_of_exception() noexcept;

// Runs body, the work of a call, which returns the call's status; an
// exception that escapes it fails the call with errno_of_exception.
template <class Body>
int guarded_call(db_state &state, Body &&body) noexcept
{
	try {
		return body();
	} catch (...) {
		return fail_call(state, errno_of_exception());
	}
}

// The slots' flags: 0 when the slot takes them, else EINVAL.
int check_get_flags(unsigned int flags) noexcept;  // get, del and sync
int check_put_flags(unsigned int flags) noexcept;
int check_seq_flags(unsigned int flags) noexcept;

// The bytes a DBT passes in, after checking it against limit: EINVAL for
// a null pointer with a size, E2BIG past limit, else 0 with out set.
int bytes_of(const DBT &dbt, size_t limit, std::string_view &out) noexcept;

// The handle callers hold: slots copied from an engine's table, with
// internal pointing at the engine's state.
void fill_handle(DB &db, const DB &slots, db_state &state) noexcept;

// The group of a handle, as the contract rules it.  An engine undoes its
// own writes when fail returns true (the first failure of the group).
class Group {
public:
	bool open() const noexcept { return open_; }
	bool failed() const noexcept { return error_ != 0; }
	// EINVAL when a group is already open, else 0 and the group is open.
	int begin() noexcept;
	// Records err as the failure of the open group; true when it is the
	// first, so that the engine undoes the group now.
	bool fail(int err) noexcept;
	// ECANCELED inside a failed group, else 0: what stops a record call.
	int unusable() const noexcept { return open_ && error_ != 0 ? ECANCELED : 0; }
	// Ends the group; returns the errno of the write that failed it, or 0.
	int end() noexcept;

private:
	bool open_ = false;
	int error_ = 0;
};

// Read-ahead of walks.
constexpr size_t walk_first_batch = 16;
constexpr size_t walk_most_records = 256;
constexpr size_t walk_most_bytes = 256 * 1024;
// How many records the batch after one of count records and bytes asks
// for, when it asked for limit.
size_t next_walk_batch(size_t limit, size_t count, size_t bytes) noexcept;

// The records a walk has read past its cursor: key and data bytes in one
// buffer.  A step hands out the next one; a store or delete through the
// handle drops the rest (forget_rest), so that the walk reads them again.
class ReadAhead {
public:
	void clear() noexcept;
	// Appends a record; may throw std::bad_alloc.
	void add(std::string_view key, std::string_view data);
	size_t count() const noexcept { return records_.size(); }
	size_t bytes() const noexcept { return bytes_.size(); }
	bool exhausted() const noexcept { return next_ == records_.size(); }
	// The next record, which the cursor then stands on.
	void take(DBT &key, DBT &data) noexcept;
	// The key the cursor stands on: the record taken last, or empty when
	// none was.
	bool has_current() const noexcept { return next_ != 0; }
	std::string_view current_key() const noexcept;
	std::string_view current_data() const noexcept;
	// The key of the record added last, or empty when there is none.
	std::string_view last_key() const noexcept;
	// Drops the records not yet taken.
	void forget_rest() noexcept { records_.resize(next_); }

private:
	struct Record {
		size_t key, key_size, data, data_size;  // offsets and sizes in bytes_
	};
	std::string bytes_;
	std::vector<Record> records_;
	size_t next_ = 0;
};

// fork() generations: register_fork_watch before the first handle opens
// (it is idempotent); a handle records process_generation() when it opens.
void register_fork_watch() noexcept;
unsigned process_generation() noexcept;

// A wait for a lock that another handle holds: pause() sleeps a little,
// longer as the wait goes on, and returns false once milliseconds have
// passed since the wait began, on the monotonic clock.
class LockWait {
public:
	explicit LockWait(unsigned milliseconds) noexcept;
	bool pause() noexcept;

private:
	long long deadline_ns_;
	int pauses_ = 0;
};

// Where a database file lies: its directory, held open, and its name in
// it, found by following the path as open(2) does (the links of the last
// component too, unless O_NOFOLLOW: ELOOP, or O_CREAT with O_EXCL:
// EEXIST); path is the absolute path, through the directory's real path.
// A path ending in "/" is EISDIR for a directory, ENOTDIR for anything
// else.  The file itself need not exist.  Returns 0 or the errno open(2)
// would.
struct FileLocation {
	int dir = -1;  // O_PATH descriptor of the directory; the caller closes it
	std::string name;
	std::string path;
};
int locate_file(const char *path, int open_flags, FileLocation &out);
// locate_file for an engine that can reach the file through dir alone:
// path may be PATH_MAX bytes or longer, where locate_file fails with
// ENAMETOOLONG.
int locate_in_directory(const char *path, int open_flags, FileLocation &out);

// Whether st is the kind of file a database may be: 0, EISDIR for a
// directory, EINVAL for any other kind than a regular file, EMLINK for
// a file of more than one name, which would give it a second set of the
// files an engine keeps beside it by name.
int check_database_file(const struct stat &st) noexcept;

// A new file of a temporary name in dir, opened read-write with mode;
// its name is set.  Returns 0 or an errno.
int create_temporary(int dir, mode_t mode, std::string &name, int &fd);
// Renames from to to in dir, failing with EEXIST when to exists; on a
// system that cannot, through a second link, which fails the same way.
int rename_without_replacing(int dir, const std::string &from, const std::string &to) noexcept;
// Makes the names in dir durable.  A directory the process may not read
// cannot be synced: there the names are as durable as the file system
// makes them, and 0 is returned.
int sync_directory(int dir) noexcept;
