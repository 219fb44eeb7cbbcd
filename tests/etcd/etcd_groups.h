// The etcd engine's group calls, which the library exports for the tests
// and tools until the handle layer offers group calls for every engine.
#pragma once

#include <db.h>

extern "C" {
int etcd_db_begin(DB *db) noexcept;
int etcd_db_commit(DB *db) noexcept;
}
