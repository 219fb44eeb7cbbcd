# The library's sources, relative to this folder, by layer: the ndbm
# layer, the engine table, and each engine.  The fuzzers build the same.
set(ndbm_layer_sources
  libc/db/hash/ndbmdatum.cpp
  libc/db/hash/ndbmhandle.cpp
)
set(ndbm_engine_sources
  libc/db/db/db.cpp
  libc/db/db/engine_table.cpp
  libc/db/file/file_admin.cpp
  libc/db/file/file_create.cpp
  libc/db/file/file_engine.cpp
  libc/db/file/file_errno.cpp
  libc/db/file/file_fork.cpp
  libc/db/file/file_layout.cpp
  libc/db/file/file_open.cpp
  libc/db/file/file_records.cpp
  libc/db/file/file_slots.cpp
  libc/db/file/file_snapshot.cpp
  libc/db/file/file_target.cpp
  libc/db/file/file_wait.cpp
  libc/db/file/file_walk.cpp
)
# The etcd engine, built when libcurl and nlohmann-json are there.
set(ndbm_etcd_sources
  libc/db/etcd/etcd_base64.cpp
  libc/db/etcd/etcd_client.cpp
  libc/db/etcd/etcd_engine.cpp
  libc/db/etcd/etcd_errno.cpp
  libc/db/etcd/etcd_group.cpp
  libc/db/etcd/etcd_keys.cpp
  libc/db/etcd/etcd_name.cpp
  libc/db/etcd/etcd_open.cpp
  libc/db/etcd/etcd_requests.cpp
  libc/db/etcd/etcd_settings.cpp
  libc/db/etcd/etcd_slots.cpp
  libc/db/etcd/etcd_walk.cpp
)
