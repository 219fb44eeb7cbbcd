// SPDX-License-Identifier: MIT
// The record layer of the file engine: records in the tables of
// file_layout.h, through the statements a handle keeps.  Each call
// returns an SQLite result code; those that read may throw
// std::bad_alloc.  A caller of a read holds a SnapshotScope; a caller of
// a write has ended the handle's snapshot.
#pragma once

#include "file_handle.h"

#include <string>
#include <string_view>

// The statements of a handle, after its layout is settled.
int prepare_records(FileDb &f) noexcept;
// sql.from, the walk's batch from a key on, once a seek first needs it.
int prepare_from(FileDb &f) noexcept;

// SQLITE_ROW with the data of key in out, or SQLITE_DONE for no record.
int get_record(FileDb &f, std::string_view key, std::string &out);

// The data in column of stmt's row, a blob or the id of its large_data
// row, appended to bytes; *size is its size.  stmt stays on its row, so
// that both are read in one snapshot.
int append_data(FileDb &f, std::string &bytes, sqlite3_stmt *stmt, int column, size_t *size);

// SQLITE_DONE, with *changed false when insert_only found a record, or
// when delete_record found none.
int put_record(FileDb &f, std::string_view key, std::string_view data, bool insert_only, bool *changed) noexcept;
int delete_record(FileDb &f, std::string_view key, bool *changed) noexcept;
