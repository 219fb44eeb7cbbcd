# SPDX-License-Identifier: MIT
# The library's sources, relative to this folder, by layer: the ndbm
# layer, the engine table, and each engine.  The fuzzers build the same.
set(ndbm_layer_sources
  libc/db/hash/ndbmdatum.cpp
  libc/db/hash/ndbmhandle.cpp
)
set(ndbm_engine_sources
  libc/db/db/db.cpp
  libc/db/db/engine_table.cpp
  libc/db/kit/engine_kit.cpp
  libc/db/sqlite/file_calls.cpp
  libc/db/sqlite/file_create.cpp
  libc/db/sqlite/file_handle.cpp
  libc/db/sqlite/file_layout.cpp
  libc/db/sqlite/file_open.cpp
  libc/db/sqlite/file_os.cpp
  libc/db/sqlite/file_pages.cpp
  libc/db/sqlite/file_records.cpp
  libc/db/sqlite/file_salvage.cpp
  libc/db/sqlite/file_snapshot.cpp
  libc/db/sqlite/file_staged.cpp
  libc/db/sqlite/file_target.cpp
  libc/db/sqlite/file_walk.cpp
)
# The etcd engine, built when libcurl and nlohmann-json are there.
set(ndbm_etcd_sources
  libc/db/etcd/etcd_admin.cpp
  libc/db/etcd/etcd_calls.cpp
  libc/db/etcd/etcd_client.cpp
  libc/db/etcd/etcd_errno.cpp
  libc/db/etcd/etcd_group.cpp
  libc/db/etcd/etcd_open.cpp
  libc/db/etcd/etcd_probe.cpp
  libc/db/etcd/etcd_records.cpp
  libc/db/etcd/etcd_settings.cpp
  libc/db/etcd/etcd_staged.cpp
  libc/db/etcd/etcd_walk.cpp
  libc/db/etcd/etcd_wire.cpp
)
# The LMDB engine, built when LMDB is there.
set(ndbm_lmdb_sources
  libc/db/lmdb/lmdb_admin.cpp
  libc/db/lmdb/lmdb_env.cpp
  libc/db/lmdb/lmdb_file.cpp
  libc/db/lmdb/lmdb_group.cpp
  libc/db/lmdb/lmdb_keys.cpp
  libc/db/lmdb/lmdb_locks.cpp
  libc/db/lmdb/lmdb_open.cpp
  libc/db/lmdb/lmdb_slots.cpp
  libc/db/lmdb/lmdb_snapshot.cpp
  libc/db/lmdb/lmdb_verify.cpp
  libc/db/lmdb/lmdb_walk.cpp
)
