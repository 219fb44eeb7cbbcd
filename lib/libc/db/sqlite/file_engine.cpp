// SPDX-License-Identifier: MIT
#include "file_engine.h"

#include "file_db.h"

namespace {

DB *open_path(const char *path, int open_flags, mode_t file_mode) noexcept
{
	return db_file_open(path, open_flags, file_mode, DB_BTREE);
}

}  // namespace

// The engine for plain paths: it has no scheme.
const db_engine file_engine = {nullptr, open_path, file_close, file_begin, file_commit, file_rollback,
	file_set_wait, file_compact, file_check, file_info, nullptr, file_open_staged, file_publish};
