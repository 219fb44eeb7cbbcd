/* SPDX-License-Identifier: MIT */
#ifndef _NDBM_H
#define _NDBM_H

#include "ndbm/db.h"

/* The calls throw nothing: noexcept, or throw() before C++11. */
#if defined(__cplusplus) && __cplusplus >= 201103L
#define __DBM_NOTHROW noexcept
#elif defined(__cplusplus)
#define __DBM_NOTHROW throw()
#else
#define __DBM_NOTHROW
#endif
#ifdef __cplusplus
extern "C" {
#endif

/* A byte string; it owns nothing.  A datum returned by this library
 * points into the handle's storage and stays valid until the next call
 * on the same handle or its close. */
typedef struct {
	void *dptr;
	size_t dsize;
} datum;

/* An ndbm handle is the access-method handle itself. */
typedef DB DBM;

#define DBM_INSERT 0
#define DBM_REPLACE 1

/* Opens the database file+".db"; the caller owns the handle and frees it
 * with dbm_close.  Returns NULL with errno set on failure. */
DBM *dbm_open(const char *file, int open_flags, mode_t file_mode) __DBM_NOTHROW;
void dbm_close(DBM *db) __DBM_NOTHROW;
int dbm_error(DBM *db) __DBM_NOTHROW;
int dbm_clearerr(DBM *db) __DBM_NOTHROW;
int dbm_dirfno(DBM *db) __DBM_NOTHROW;

int dbm_delete(DBM *db, datum key) __DBM_NOTHROW __asm__("__dbm_delete13");
datum dbm_fetch(DBM *db, datum key) __DBM_NOTHROW __asm__("__dbm_fetch13");
datum dbm_firstkey(DBM *db) __DBM_NOTHROW __asm__("__dbm_firstkey13");
datum dbm_nextkey(DBM *db) __DBM_NOTHROW __asm__("__dbm_nextkey13");
int dbm_store(DBM *db, datum key, datum data, int flags) __DBM_NOTHROW __asm__("__dbm_store13");

#ifdef __cplusplus
}
#endif

#undef __DBM_NOTHROW

#endif
