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
