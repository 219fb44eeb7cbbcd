// The etcd access method: a DB handle whose records live under one
// prefix of an etcd cluster, reached through etcd's v3 JSON gateway.
// This is the whole of the engine that the ndbm layer sees.
#pragma once

#include <db.h>

extern "C" {

// Opens the records under the prefix of name, which has the form
// etcd://HOST:PORT[,HOST:PORT...]/PREFIX, with the flags and mode of
// open(2) (the mode is not used: the cluster's own users guard it).  The
// caller owns the handle and frees it with its close slot.  Returns NULL
// with errno set on failure.
DB *etcd_db_open(const char *name, int open_flags, mode_t file_mode) noexcept;

// Groups the stores and deletes that follow on a handle from
// etcd_db_open into one cluster transaction, sent by etcd_db_commit:
// until it returns 0 none of them is seen by other handles.  A handle
// closed inside a group commits it.  Both return 0, or -1 with errno set;
// for any other handle they fail with EINVAL.
int etcd_db_begin(DB *db) noexcept;
int etcd_db_commit(DB *db) noexcept;

// The error indicator of a handle from etcd_db_open: set by every failed
// call until cleared.  For any other handle, false and a no-op.
bool etcd_db_failed(const DB *db) noexcept;
void etcd_db_clear_failure(DB *db) noexcept;

}
