// SPDX-License-Identifier: MIT
// Reading a database file alone.
//
// A reader that finds no usable log and index beside its file (none, or
// those of a database that was renamed over) must not make them: a file
// it made would be its own, with the database's mode, and could keep the
// database's owner or the next reader out.  It reads the file alone
// instead, through SQLite's immutable connection, which takes no lock
// and opens no log, and takes SQLite's shared lock on the file itself for
// each read.  That is safe by the invariant of file_companions.h: no
// handle of the library writes a database's log, nor copies one into
// the file, until a writer has made the log and index usable under the
// exclusive lock, which the reader's shared lock keeps off for the read.
// So under its lock the reader looks again: while nothing usable lies
// beside the file, the file is the whole database, as it was when the
// read began; once a writer has made them, the handle connects to them
// (file_connect.h) and reads on there.  A file rewritten in place (O_TRUNC
// of a damaged one, which changes the header's change counter) is read
// anew the same way; one that the name no longer reaches fails the read
// with ESTALE, since a writer may be writing to its log, which the name
// no longer reaches either.
//
// The immutable connection never looks at the file's change counter
// itself and keeps every page it read: the handle drops it for a new
// connection whenever the file may have changed.
#include "file_alone.h"

#include "file_connect.h"
#include "file_snapshot.h"

#include <cerrno>

namespace {

// Where an SQLite file's header keeps the count of its changes.
constexpr int change_counter_offset = 24;

sqlite3_file *main_file(const FileDb &f) noexcept
{
	return database_file(f.conn.get());
}

// Connects f anew where it is, keeping its calls where they were: the
// walk, the group, the handle's own memory.  The old connection and its
// statements go only once the new one is ready.
int connect_anew(FileDb &f) noexcept
{
	try {
		FileDb fresh;
		fresh.fork_generation = f.fork_generation;
		fresh.wait_ms = f.wait_ms;
		Place place{f.dir.get(), f.file_name, f.sqlite_name};
		if (connect(fresh, place, Request{false, false, false, false}, f.identity) != Connected::yes)
			return ESTALE;
		f.sql = RecordStatements{};
		f.conn = std::move(fresh.conn);
		f.sql = std::move(fresh.sql);
		install_lock_wait(f);
		f.fd = fresh.fd;
		f.alone = fresh.alone;
		f.alone_counter = fresh.alone_counter;
		f.log_index_looked = false;
		f.log_index = nullptr;
		return 0;
	} catch (...) {
		return open_failure_of_exception().err;
	}
}

}  // namespace

bool change_counter_of(const FileDb &f, uint32_t &counter) noexcept
{
	sqlite3_file *file = main_file(f);
	unsigned char bytes[4];
	// A file shorter than its header reads as zeros, as SQLite reads it.
	int rc = file != nullptr ? file->pMethods->xRead(file, bytes, sizeof bytes, change_counter_offset)
				 : SQLITE_IOERR;
	if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ)
		return false;
	counter = uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
	return true;
}

bool alone_allowed(const Companions &beside) noexcept
{
	return !beside.journal && (beside.owner == Owner::theirs || !beside.log_has_frames());
}

int lock_alone(FileDb &f) noexcept
{
	sqlite3_file *file = main_file(f);
	if (file == nullptr)
		return EIO;
	LockWait wait(f.wait_ms);
	int rc;
	while ((rc = file->pMethods->xLock(file, SQLITE_LOCK_SHARED)) == SQLITE_BUSY && wait.pause()) {
	}
	if (rc != SQLITE_OK)
		return errno_of_sqlite(f.conn.get(), rc);
	f.alone_locked = true;
	return 0;
}

AloneState alone_state(FileDb &f, int dir) noexcept
{
	try {
		if (!still_named(dir, f.file_name, f.identity))
			return AloneState::replaced;
		Companions beside = look_beside(dir, f.file_name, f.identity);
		uint32_t counter = 0;
		if (beside.usable() || !change_counter_of(f, counter) || counter != f.alone_counter)
			return AloneState::attach;
		return alone_allowed(beside) ? AloneState::whole : AloneState::refused;
	} catch (...) {
		return AloneState::refused;
	}
}

void unlock_alone(FileDb &f) noexcept
{
	if (!f.alone_locked)
		return;
	if (sqlite3_file *file = main_file(f))
		file->pMethods->xUnlock(file, SQLITE_LOCK_NONE);
	f.alone_locked = false;
}

FileRead::FileRead(FileDb &f) noexcept : f_(f)
{
	if (!f.alone || f.alone_locked)
		return;
	for (int looks = 0; looks < file_tuning::most_open_looks && f.alone; looks++) {
		if ((err_ = lock_alone(f)) != 0)
			return;
		AloneState state = alone_state(f, f.dir.get());
		if (state == AloneState::whole)
			return;
		unlock_alone(f);
		if (state != AloneState::attach) {
			err_ = state == AloneState::replaced ? ESTALE : EACCES;
			return;
		}
		if ((err_ = connect_anew(f)) != 0)
			return;
	}
	if (f.alone)
		err_ = EAGAIN;
}

FileRead::~FileRead()
{
	if (!f_.group.open())
		unlock_alone(f_);
}

void end_alone_group(FileDb &f) noexcept
{
	unlock_alone(f);
}
