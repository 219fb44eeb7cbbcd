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

// The bytes of the blob in column of stmt's row, valid until stmt steps
// or is reset: SQLITE_OK, or SQLITE_CORRUPT for a value that is not a
// blob, which no writer of this library makes and no lookup by its bytes
// could find.
int blob_of(sqlite3_stmt *stmt, int column, std::string_view &out) noexcept;

// A record's data as its records row gives it: the blob in a column of
// the row, or that of the large_data row whose id is there, read while
// the row's statement stays on it, so that both come from one snapshot.
class RecordData {
public:
	explicit RecordData(FileDb &f) noexcept : f_(f) {}
	RecordData(const RecordData &) = delete;
	RecordData &operator=(const RecordData &) = delete;
	~RecordData();
	// SQLITE_OK with bytes() set, valid until stmt steps or this ends;
	// SQLITE_CORRUPT for a value of neither kind or an id no row has.
	int read(sqlite3_stmt *stmt, int column) noexcept;
	std::string_view bytes() const noexcept { return bytes_; }

private:
	FileDb &f_;
	std::string_view bytes_;
	bool large_ = false;  // sql.large_get stands on the row read
};

// SQLITE_DONE, with *changed false when insert_only found a record, or
// when delete_record found none.
int put_record(FileDb &f, std::string_view key, std::string_view data, bool insert_only, bool *changed) noexcept;
int delete_record(FileDb &f, std::string_view key, bool *changed) noexcept;
