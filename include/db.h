#ifndef _DB_H
#define _DB_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
#define __DB_NOTHROW noexcept
extern "C" {
#else
#define __DB_NOTHROW
#endif

#define DB_SEQ_FIRST 3
#define DB_SEQ_NEXT 7
#define DB_PUT_NOOVERWRITE 8

/* A byte string; it owns nothing. */
typedef struct {
	void *data;
	size_t size;
} DBT;

#ifdef __cplusplus
typedef enum : unsigned int {
#else
typedef enum {
#endif
	DB_BTREE = 0,
	DB_HASH = 1,
	DB_RECNO = 2
} DBTYPE;

#ifndef __cplusplus
typedef char __dbtype_is_unsigned_int[
	sizeof(DBTYPE) == sizeof(unsigned int) && (DBTYPE)-1 > 0 ? 1 : -1];
#endif

/* An access-method handle; the access method owns every field and is
 * the only one to free it, through close. */
typedef struct __db {
	DBTYPE type;
	int (*close)(struct __db *);
	int (*del)(const struct __db *, const DBT *, unsigned int);
	int (*get)(const struct __db *, const DBT *, DBT *, unsigned int);
	int (*put)(const struct __db *, DBT *, const DBT *, unsigned int);
	int (*seq)(const struct __db *, DBT *, DBT *, unsigned int);
	int (*sync)(const struct __db *, unsigned int);
	void *internal;
	int (*fd)(const struct __db *);
} DB;

/* Opens the database file at path as a handle of the given type, with the
 * flags and mode of open(2).  The records are kept in byte order of their
 * keys, so DB_BTREE is the only type served.  The caller owns the handle
 * and frees it with its close slot.  Returns NULL with errno set on
 * failure. */
DB *db_file_open(const char *path, int open_flags, mode_t file_mode,
	DBTYPE type) __DB_NOTHROW;

/* Groups the stores and deletes that follow on a handle from
 * db_file_open into one transaction, ended by db_file_commit: until it
 * returns 0 none of them is durable, and a crash loses them all; once it
 * has, all of them survive a crash and a loss of power.  A
 * handle closed inside a transaction commits it.  Both return 0, or -1
 * with errno set. */
int db_file_begin(DB *db) __DB_NOTHROW;
int db_file_commit(DB *db) __DB_NOTHROW;

#ifdef __cplusplus
}
#endif

#undef __DB_NOTHROW

#endif
