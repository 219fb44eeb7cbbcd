#ifndef _NDBM_DB_H
#define _NDBM_DB_H

#include <stddef.h>
#include <stdint.h>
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
 * and frees it with its close slot.  With O_NONBLOCK neither the open
 * nor a later call waits for another handle that is writing the
 * database (see db_set_wait).  Returns NULL with errno set on failure. */
DB *db_file_open(const char *path, int open_flags, mode_t file_mode,
	DBTYPE type) __DB_NOTHROW;

/* Groups the stores and deletes that follow on a handle from
 * db_file_open into one transaction, ended by db_file_commit: until it
 * returns 0 none of them is durable, and a crash loses them all.  A
 * handle closed inside a transaction commits it.  Both return 0, or -1
 * with errno set. */
int db_file_begin(DB *db) __DB_NOTHROW;
int db_file_commit(DB *db) __DB_NOTHROW;

/* Ends the transaction db_file_begin started without committing it:
 * every store and delete made in it is undone.  Returns 0, or -1 with
 * errno set. */
int db_file_rollback(DB *db) __DB_NOTHROW;

/* The calls below take a handle from db_file_open and return 0, or -1
 * with errno set: EINVAL for a null handle, ENOTSUP for a handle of
 * another access method. */

/* Sets how long each later call on the handle waits for another handle
 * that is writing the database before it fails with EAGAIN; 0 means not
 * at all.  A new handle waits 5000 milliseconds, or not at all when it
 * was opened with O_NONBLOCK. */
int db_set_wait(DB *db, unsigned int milliseconds) __DB_NOTHROW;

/* Rewrites the database into as few pages as its records need and gives
 * the space freed by deletes back to the file system.  It is one
 * transaction: a crash or power loss at any moment leaves the database
 * as it was before or as it is after.  Needs a handle that can write and
 * no transaction open on it. */
int db_compact(DB *db) __DB_NOTHROW;

/* Checks that the file is a database of this library, that its
 * structure is intact and that every record can be read.  Fails with
 * EIO when it is damaged. */
int db_check(DB *db) __DB_NOTHROW;

/* What db_info reports about a database. */
struct db_info {
	uint64_t records;
	uint64_t file_bytes;     /* the database's pages, in bytes */
	uint64_t free_bytes;     /* of those, the pages no record uses */
	uint32_t page_size;      /* in bytes */
	int format_version;      /* the layout of the records in the file */
	const char *journal_mode;  /* SQLite's, such as "wal" or "delete";
	                              valid until the next call on the handle */
};

int db_info(DB *db, struct db_info *info) __DB_NOTHROW;

#ifdef __cplusplus
}
#endif

#undef __DB_NOTHROW

#endif
