// SPDX-License-Identifier: MIT
// The locks of this library's handles on a database, beside LMDB's own:
// open-file-description locks on three bytes of the data file, past any
// data, through a descriptor each handle opens for itself, so that they
// tell handles apart within a process too, and go when their holder
// dies.  LMDB keeps its own locks in the lock file alone.
// - presence: every handle holds it shared for its life; db_compact
//   holds it alone while it puts a new file in place, so that no handle
//   maps a file it replaces.
// - writer: a handle holds it for the life of each write transaction, a
//   group's included, before LMDB's writer mutex, which cannot time out;
//   waiting for it is how a call waits for another writer.  A check of
//   the file holds it shared while it must read the pages with no commit
//   under way (lmdb_verify.cpp).
// - turn: a check holds it shared on its way to the writer lock, and a
//   writer takes the writer lock only while no one holds the turn, so
//   that no writer comes past a check meanwhile and a writer that commits
//   without pause cannot keep the check waiting past its own commit.  A
//   writer only looks at the turn (F_OFD_GETLK): a store takes and lets
//   go of the writer lock with three fcntl(2) calls in all.
#pragma once

// Each returns 0 or an errno.  wait_ms bounds the wait, as db_set_wait
// sets it; EAGAIN once it has passed.
int take_presence(int fd, unsigned wait_ms) noexcept;
// Makes the presence lock the handle's alone, without waiting: EBUSY
// when another handle has the database open.
int take_presence_alone(int fd) noexcept;
void share_presence(int fd) noexcept;
void drop_presence(int fd) noexcept;
int take_writer(int fd, unsigned wait_ms) noexcept;
void drop_writer(int fd) noexcept;
// The writer lock shared, through the turn, which no handle commits
// beside; let go by drop_writer.
int hold_off_writers(int fd, unsigned wait_ms) noexcept;
