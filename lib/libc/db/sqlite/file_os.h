// SPDX-License-Identifier: MIT
// The file engine's edge with the operating system: the one road from
// SQLite's result codes and the open path's refusals to errno, fork(),
// the database file's descriptor, and syncs.
#pragma once

#include <sqlite3.h>

// The errno that best describes SQLite result code rc on conn (which may
// be null): for a failed system call, the errno that call set.
int errno_of_sqlite(sqlite3 *conn, int rc) noexcept;

// Whether rc says the file is damaged or is no database at all (a value
// too big for SQLite is damage too); db_check and an open report that as
// EIO or EINVAL, whatever SQLite calls it.
bool is_damage(int rc) noexcept;

// How the steps of an open fail: they throw the errno to report, as the
// kit's refuse_open does (engine_kit.h); this one SQLite's rc gives.
[[noreturn]] void refuse_sqlite(sqlite3 *conn, int rc);

// fork(): a handle is usable only in the process that opened it, whose
// generation (the engine kit's process_generation) it remembers.
// Keeps the connection of a handle closed in a process it crossed fork()
// into, unclosed: closing it could act on the parent's files and locks.
void abandon_connection(sqlite3 *conn) noexcept;

// SQLite's file object of the database file conn has open, or null.
sqlite3_file *database_file(sqlite3 *conn) noexcept;

// SQLite's descriptor of the database file conn has open, when it is
// open on the file name in directory dir, through a VFS of the library's;
// else -1.
int database_descriptor(sqlite3 *conn, int dir, const char *name) noexcept;

// Makes what conn has committed durable on stable storage, with one sync:
// that of its log.  The log holds every commit since its last start, and
// SQLite starts it again only after a checkpoint that copied all of it
// into the database file and synced that file (at synchronous=NORMAL,
// as at FULL), so that a commit the log no longer holds is in the synced
// file already; a checkpoint that copies part of the log leaves the log
// whole to replay.
int sync_files(sqlite3 *conn) noexcept;

// Syncs conn's database file alone: for a file that must hold every
// record by itself, once a checkpoint emptied the log into it.
int sync_database_file(sqlite3 *conn) noexcept;

// The bytes of the log conn has open; 0 when it has none open.
unsigned long long log_bytes(sqlite3 *conn) noexcept;
