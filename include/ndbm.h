#ifndef _NDBM_H
#define _NDBM_H

#include "db.h"

#ifdef __cplusplus
#define __DBM_NOTHROW noexcept
extern "C" {
#else
#define __DBM_NOTHROW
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

int dbm_delete(DBM *db, datum key) __DBM_NOTHROW __asm__("__dbm_delete13");
datum dbm_fetch(DBM *db, datum key) __DBM_NOTHROW __asm__("__dbm_fetch13");
datum dbm_firstkey(DBM *db) __DBM_NOTHROW __asm__("__dbm_firstkey13");
datum dbm_nextkey(DBM *db) __DBM_NOTHROW __asm__("__dbm_nextkey13");
int dbm_store(DBM *db, datum key, datum data, int flags) __DBM_NOTHROW
	__asm__("__dbm_store13");

#ifdef __cplusplus
}
#endif

#undef __DBM_NOTHROW

#endif
