// SPDX-License-Identifier: MIT
#include "etcd_db.h"

#include "etcd_handle.h"

// Ties the name "etcd" to the open, close and group functions by position, so their order must
// follow db_engine's.
const db_engine etcd_engine = {"etcd", etcd_db_open, etcd_close, etcd_begin, etcd_commit, etcd_rollback,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
