// SPDX-License-Identifier: MIT
// The engine kit: what every engine of this library does the same way,
// so that an engine holds only its own storage code.
//
// An engine is a class derived from EngineHandle whose typed members do
// the work of the calls (engine_slots.h lists them).  The kit's template
// EngineSlots makes the handle's DB slots and the engine's table entry
// from that class, with designated initializers, and runs the checks of
// the contract once, in this order, for every call on a handle:
//   1. The handle is usable (may_start): ESTALE on a handle that crossed
//      fork(), then the engine's own reason (EngineHandle::unusable),
//      then, for a record call (fetch, store, delete, walk step, seek),
//      ECANCELED inside a failed group.
//   2. The arguments: EINVAL for a flag the call does not take, a null
//      pointer where a DBT belongs or a DBT with a null pointer and a
//      size; E2BIG for a key or data past the engine's limit.
//   3. Read-only: EPERM for a store, delete or compaction on a handle
//      opened O_RDONLY.  Then the group a call needs: EINVAL for
//      db_begin inside a group, for db_commit or db_rollback outside
//      one, for db_compact inside one.
//   4. The engine's call, inside the one exception guard: std::bad_alloc
//      becomes ENOMEM, anything else EIO.
//   5. The end.  A failure marks the handle failed, sets errno and keeps
//      what failed (fail_call, LastFailure).  A store or delete that
//      fails inside an open write group, past steps 1 and 3, fails the
//      group, and at its first failure the engine undoes it
//      (undo_group).  A store or delete that changed the records drops
//      what the walk read ahead (drop_read_ahead).
// In builds that check assertions the engine's assert_legal() runs at
// the entry of a call that passed step 1, and at its exit.
//
// The contract every engine keeps (see ndbm_db(3)):
// - A call that fails marks the handle failed (db_state::failed, which
//   dbm_error reads), sets errno and returns -1.
// - No exception leaves a call.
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
//   clock, signals or not (LockWait); a new handle waits default_wait_ms,
//   or not at all when opened with O_NONBLOCK.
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

// The contract's defaults.  How long a call waits for another handle's
// lock unless db_set_wait says otherwise.
constexpr unsigned default_wait_ms = 5000;

// Inside a catch block: the errno the exception being handled becomes,
// ENOMEM for std::bad_alloc and EIO for anything else.
int errno_of_exception() noexcept;

// The slots' flags: 0 when the slot takes them, else EINVAL.
// get, del and sync
constexpr int check_get_flags(unsigned int flags) noexcept
{
	return flags == 0 ? 0 : EINVAL;
}
constexpr int check_put_flags(unsigned int flags) noexcept
{
	return flags == 0 || flags == DB_PUT_NOOVERWRITE ? 0 : EINVAL;
}
constexpr int check_seq_flags(unsigned int flags) noexcept
{
	return flags == DB_SEQ_FIRST || flags == DB_SEQ_NEXT ? 0 : EINVAL;
}

// The bytes a DBT passes in, after checking it against limit: EINVAL for
// a null pointer with a size, E2BIG past limit, else 0 with out set.
int bytes_of(const DBT &dbt, size_t limit, std::string_view &out) noexcept;

// What an engine's call gives the kit: done (0), none (1: no such record,
// or, for an insert-only store, the key has one), or failed with an errno
// and the words of what failed, a string that lives as long as the
// library, or null for the kit to say (the engine's failure_words, or
// the call's name).
class [[nodiscard]] Outcome {
public:
	static constexpr Outcome done() noexcept { return Outcome(0, nullptr); }
	static constexpr Outcome none() noexcept { return Outcome(1, nullptr); }
	static constexpr Outcome found(bool found) noexcept { return Outcome(found ? 0 : 1, nullptr); }
	// err is not 0.
	static constexpr Outcome failed(int err, const char *what = nullptr) noexcept { return Outcome(-err, what); }
	// done for err 0, else failed.
	static constexpr Outcome of_errno(int err, const char *what = nullptr) noexcept
	{
		return Outcome(-err, err != 0 ? what : nullptr);
	}
	constexpr bool ok() const noexcept { return code_ >= 0; }
	// 0 or 1, when ok().
	constexpr int status() const noexcept { return code_; }
	constexpr int error() const noexcept { return -code_; }
	constexpr const char *what() const noexcept { return what_; }

private:
	constexpr Outcome(int code, const char *what) noexcept : code_(code), what_(what) {}
	int code_;
	const char *what_;
};

// Inside a catch block: the failure the exception being handled becomes.
Outcome outcome_of_exception() noexcept;

// Runs body, the engine's part of a call, which returns an Outcome; an
// exception that escapes it is a failure (outcome_of_exception).
template <class Body>
[[gnu::always_inline]] inline Outcome guarded(Body &&body) noexcept
{
	try {
		return body();
	} catch (...) {
		return outcome_of_exception();
	}
}

// What the last call that failed on a handle was doing, as
// db_last_failure(3) reports it.
struct LastFailure {
	int error = 0;
	const char *what = "";  // a string that lives as long as the library
	std::string where;      // the database's file, or the member of a cluster
};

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

// fork() generations: register_fork_watch before the first handle opens
// (it is idempotent); a handle records process_generation() when it opens.
void register_fork_watch() noexcept;
unsigned process_generation() noexcept;

// The part of every engine's handle that the kit keeps and rules.  An
// engine's handle class derives from it, and may hide each of the
// defaults below with a member of its own of the same name, which the
// kit's template (engine_slots.h) then calls instead: no call is virtual.
struct EngineHandle : db_state {
	// Made in the process's current fork generation.
	EngineHandle() noexcept;
	EngineHandle(const EngineHandle &) = delete;
	EngineHandle &operator=(const EngineHandle &) = delete;

	DB db{};                             // the handle callers hold; db.internal is this state
	unsigned fork_generation = 0;        // that of the process that opened it
	bool readonly = false;               // opened O_RDONLY
	unsigned wait_ms = default_wait_ms;  // how long a call waits for a lock
	Group group;
	std::string name;  // the database: its file's path, or its name
	LastFailure failure;

	// What stops every call on the handle besides fork(), or 0.
	int unusable() const noexcept { return 0; }
	// Asserts the handle's legal states, in builds that check assertions.
	void assert_legal() const noexcept {}
	// E2BIG when the record, as a store (data_size) or a delete (0) of
	// it, is past a limit of the engine besides key_limit and data_limit;
	// conditional: the write depends on the key's record (insert-only, or
	// a delete).
	int fits(std::string_view, size_t, bool) const noexcept { return 0; }
	// After a store or delete changed the records: what the walk read
	// ahead may no longer be the records after its cursor.
	void drop_read_ahead() noexcept {}
	// Whether the handle holds a staged database (db_open_staged).
	bool is_staged() const noexcept { return false; }
	// db_set_wait.
	Outcome set_wait(unsigned milliseconds) noexcept
	{
		wait_ms = milliseconds;
		return Outcome::done();
	}
	// The words of a failure whose Outcome gave none, or null.
	const char *failure_words() const noexcept { return nullptr; }
	// Where a failure met the database.
	std::string_view failure_place() const noexcept { return name; }
};

// Marks the handle failed, keeps the failure (what, where) for
// db_last_failure, sets errno to err and returns -1.
[[gnu::cold]] int fail_call(EngineHandle &h, int err, const char *what, std::string_view where) noexcept;
// The words of a call the kit refused with err, at step 1, 2 or 3.
const char *refusal_words(int err) noexcept;

// How the steps of an open refuse: they throw an OpenRefused, which
// open_handle (engine_slots.h) turns into the open's errno.
struct OpenRefused {
	int err;
	const char *what;
};
[[noreturn]] void refuse_open(int err, const char *what = nullptr);
// Inside a catch block of an open: what was thrown, as the open's failure.
OpenRefused open_failure_of_exception() noexcept;
// Keeps the failure of an open for db_last_failure(NULL) in the thread
// that made it; the last open that failed in each thread is kept.
void note_open_failure(const OpenRefused &failure, std::string_view where) noexcept;
// The thread's last failed open.
const LastFailure &last_open_failure() noexcept;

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
