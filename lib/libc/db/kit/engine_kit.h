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
// - A walk reads ahead in batches: walk_first_batch records at first,
//   twice as many each time up to walk_most_records, fewer when a batch
//   passed walk_most_bytes.
#pragma once

#include <ndbm/db.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string_view>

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
