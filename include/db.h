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

#ifdef __cplusplus
}
#endif

#undef __DB_NOTHROW

#endif
