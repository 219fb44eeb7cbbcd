// SPDX-License-Identifier: MIT
// Reading a database file alone (file_alone.cpp): what a read-only
// handle does where the log and index beside the file are not usable
// (file_companions.h), rather than make them.
#pragma once

#include "file_companions.h"
#include "file_handle.h"

// Whether a reader may read the file alone beside what is there: the log
// and index belong to another database, or there is no log that holds
// frames, and no journal.
bool alone_allowed(const Companions &beside) noexcept;

// SQLite's shared lock on f's file, taken by the handle itself, waiting
// f.wait_ms as for any lock: 0 or an errno.  Then whether reading the
// file alone still reads the whole database f opened:
enum class AloneState {
	whole,     // it does
	replaced,  // the name no longer reaches f's file
	attach,    // the log and index are usable now, or the file was
		   // rewritten in place: the handle is to connect anew
	refused,   // what lies beside the file makes it no longer whole
};
int lock_alone(FileDb &f) noexcept;
AloneState alone_state(FileDb &f, int dir) noexcept;
void unlock_alone(FileDb &f) noexcept;
// The change counter of the file's header, which alone_state compares
// with f.alone_counter.
bool change_counter_of(const FileDb &f, uint32_t &counter) noexcept;

// Around every read of a handle and every read group: on a handle that
// reads its file alone, holds the shared lock for the read (for the
// group, until it ends) and checks it as alone_state does.  Where the
// handle is to connect anew it does, to the log and index now there; its
// calls go on where they were.  err() is 0, or why the read may not
// begin: ESTALE where the file was replaced or removed, EACCES, or the
// lock's failure.
class FileRead {
public:
	explicit FileRead(FileDb &f) noexcept;
	FileRead(const FileRead &) = delete;
	FileRead &operator=(const FileRead &) = delete;
	~FileRead();
	int err() const noexcept { return err_; }

private:
	FileDb &f_;
	int err_ = 0;
};

// Lets go of the lock a read group on a handle that reads alone held.
void end_alone_group(FileDb &f) noexcept;
