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
 * the only one to free it, through close.  A handle serves one thread at
 * a time; different handles are independent, in one process or many.
 *
 * Every slot takes the handle first.  A slot that fails returns -1, sets
 * errno and sets the handle's error indicator (struct db_state below);
 * 1 means "no such record" (get, del, seq) or "the key has a record"
 * (put with DB_PUT_NOOVERWRITE).  A slot given a flag it does not take
 * fails with EINVAL.  The bytes of a DBT that a slot returns belong to
 * the handle and stay valid until the next call on the same handle or its
 * close; the caller's bytes are read during the call only. */
typedef struct __db {
	DBTYPE type;
	/* Commits an open group, frees the handle and returns 0, or -1 with
	 * errno when the last changes could not be made durable; the handle
	 * is freed either way. */
	int (*close)(struct __db *);
	/* Flags 0: removes the record under *key; 0, 1 or -1. */
	int (*del)(const struct __db *, const DBT *, unsigned int);
	/* Flags 0: sets *data to the data under *key; 0, 1 or -1. */
	int (*get)(const struct __db *, const DBT *, DBT *, unsigned int);
	/* Flags 0 or DB_PUT_NOOVERWRITE: stores *data under *key, replacing
	 * any record unless DB_PUT_NOOVERWRITE, when a record already there
	 * is left as it was; 0, 1 or -1.  May rewrite *key. */
	int (*put)(const struct __db *, DBT *, const DBT *, unsigned int);
	/* Flags DB_SEQ_FIRST or DB_SEQ_NEXT: sets *key and *data to the first
	 * record in key order, or to the one after the cursor (the first when
	 * no walk was begun), and moves the cursor there; 0, 1 past the last,
	 * or -1. */
	int (*seq)(const struct __db *, DBT *, DBT *, unsigned int);
	/* Flags 0: makes every change committed so far durable; 0 or -1. */
	int (*sync)(const struct __db *, unsigned int);
	/* The engine's state, beginning with a struct db_state. */
	void *internal;
	/* The descriptor of the database file, or -1 with ENOTSUP. */
	int (*fd)(const struct __db *);
} DB;

/* Opens the database file at path as a handle of the given type, with the
 * flags and mode of open(2).  The records are kept in byte order of their
 * keys, so DB_BTREE is the only type served.  The caller owns the handle
 * and frees it with its close slot.  Returns NULL with errno set on
 * failure. */
DB *db_file_open(const char *path, int open_flags, mode_t file_mode,
	DBTYPE type) __DB_NOTHROW;

/* The state that internal of every engine's handle points to first: the
 * error indicator that dbm_error reads and dbm_clearerr clears.  An engine
 * sets failed to 1 whenever one of its calls fails. */
struct db_state {
	int failed;
};

/* An engine: what opens and serves handles for names "scheme://...".  Its
 * handles have this close slot, which is how the calls below find the
 * engine of a handle.  Optional calls may be NULL; calling one then fails
 * with ENOTSUP.  Zero the fields an engine does not fill. */
struct db_engine {
	const char *scheme;  /* letters, digits, "+", "-", ".", the first a letter */
	DB *(*open)(const char *name, int open_flags, mode_t file_mode);
	int (*close)(DB *db);
	int (*begin)(DB *db);
	int (*commit)(DB *db);
	int (*set_wait)(DB *db, unsigned int milliseconds);
};

/* Makes dbm_open pass names "scheme://..." to engine->open, with the name
 * whole.  The engine and its scheme string must outlive every handle it
 * opens; engines are never unregistered.  Returns 0, or -1 with errno
 * EINVAL for a malformed engine, EEXIST for a scheme already taken,
 * ENOMEM when the table is full. */
int db_register_engine(const struct db_engine *engine) __DB_NOTHROW;

/* Groups the stores and deletes that follow on the handle into one
 * transaction, ended by db_commit: until it returns 0 none of them is
 * visible to other handles or durable, and a crash loses them all.  A
 * handle closed inside a group commits it.  Both return 0, or -1 with
 * errno set. */
int db_begin(DB *db) __DB_NOTHROW;
int db_commit(DB *db) __DB_NOTHROW;

/* The same as db_begin and db_commit; kept for one release. */
int db_file_begin(DB *db) __DB_NOTHROW;
int db_file_commit(DB *db) __DB_NOTHROW;

/* Sets how long the calls on the handle wait for a lock another handle
 * holds before they fail with EAGAIN, in milliseconds of the monotonic
 * clock; 0 does not wait.  A handle starts with 5000.  Returns 0, or -1
 * with errno set. */
int db_set_wait(DB *db, unsigned int milliseconds) __DB_NOTHROW;

/* Closes the handle through its close slot and returns what that reports:
 * 0, or -1 with errno set when the last changes could not be made
 * durable.  The handle is freed either way. */
int db_close(DB *db) __DB_NOTHROW;

#ifdef __cplusplus
}
#endif

#undef __DB_NOTHROW

#endif
