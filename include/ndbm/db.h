/* SPDX-License-Identifier: MIT */
#ifndef _NDBM_DB_H
#define _NDBM_DB_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

/* The calls throw nothing: noexcept, or throw() before C++11. */
#if defined(__cplusplus) && __cplusplus >= 201103L
#define __DB_NOTHROW noexcept
#elif defined(__cplusplus)
#define __DB_NOTHROW throw()
#else
#define __DB_NOTHROW
#endif
#ifdef __cplusplus
extern "C" {
#endif

#define DB_SEQ_FIRST 3
#define DB_SEQ_NEXT 7
#define DB_PUT_NOOVERWRITE 8

/* A byte string; it owns nothing. */
typedef struct {
	void *data;
	size_t size;
} DBT;

/* An unsigned int in every language mode: C++11 says so, and C and
 * C++98, which cannot, are checked (C++98 for its size alone, since it
 * promotes the enum to int in a comparison). */
#if defined(__cplusplus) && __cplusplus >= 201103L
typedef enum : unsigned int {
#else
typedef enum {
#endif
	DB_BTREE = 0,
	DB_HASH = 1,
	DB_RECNO = 2
} DBTYPE;

#ifndef __cplusplus
typedef char __dbtype_is_unsigned_int[sizeof(DBTYPE) == sizeof(unsigned int) && (DBTYPE)-1 > 0 ? 1 : -1];
#elif __cplusplus < 201103L
typedef char __dbtype_is_unsigned_int[sizeof(DBTYPE) == sizeof(unsigned int) ? 1 : -1];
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
	/* Commits an open group (undoes a failed one), frees the handle and
	 * returns 0, or -1 with errno when the group failed or the last
	 * changes could not be made durable; the handle is freed either way. */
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
 * and frees it with its close slot.  With O_NONBLOCK neither the open
 * nor a later call waits for another handle that is writing the
 * database (see db_set_wait).  Returns NULL with errno set on failure. */
DB *db_file_open(const char *path, int open_flags, mode_t file_mode, DBTYPE type) __DB_NOTHROW;

/* The state that internal of every engine's handle points to first: the
 * error indicator that dbm_error reads and dbm_clearerr clears.  An engine
 * sets failed to 1 whenever one of its calls fails. */
struct db_state {
	int failed;
};

struct db_info;
struct db_salvage_report;

/* What db_salvage hands each record it reads to: context as the caller
 * gave it, and the record's key and data, whose bytes are valid during
 * the call only.  Returns 0 to go on, anything else to stop. */
typedef int (*db_salvage_record_fn)(void *context, const DBT *key, const DBT *data);

/* An engine: what opens and serves handles for names "scheme://...".  Its
 * handles have this close slot, which is how the calls below find the
 * engine of a handle.  Optional calls may be NULL; calling one then fails
 * with ENOTSUP.  Zero the fields an engine does not fill.
 *
 * What every call of an engine receives, returns and must never do.  A
 * call on a handle receives a handle that open or open_staged of this
 * engine returned, in the process that opened it, never a null one; the
 * DBTs it is given point at the caller's bytes, valid during the call
 * only.  It returns what the call of the same name below documents, and
 * on failure sets errno and the handle's db_state.failed.  The DBTs it
 * fills point at bytes the handle owns, valid until the next call on the
 * handle or its close.  It must never throw or let a C++ exception pass
 * (the calls are called from C), never keep a pointer to the caller's
 * bytes past the call, never hand out bytes it does not own (the
 * caller's, or another handle's that may change meanwhile), and never
 * call the program but salvage's record.  One handle serves one thread at a time;
 * different handles of one engine may be used by different threads at
 * once.
 *
 * The table grows at its end.  size is sizeof (struct db_engine) as the
 * engine was built; a table of an older, shorter layout is accepted, and
 * the calls it lacks count as NULL.  A table shorter than size, scheme,
 * open and close is refused. */
struct db_engine {
	size_t size;        /* sizeof (struct db_engine) as the engine was built */
	const char *scheme; /* letters, digits, "+", "-", ".", the first a letter */
	DB *(*open)(const char *name, int open_flags, mode_t file_mode);
	int (*close)(DB *db);
	/* The calls below of the same names, for the engine's handles. */
	int (*begin)(DB *db);
	int (*commit)(DB *db);
	int (*rollback)(DB *db);
	int (*set_wait)(DB *db, unsigned int milliseconds);
	int (*compact)(DB *db);
	int (*check)(DB *db);
	int (*info)(DB *db, struct db_info *info);
	int (*seek)(DB *db, const DBT *key, DBT *retkey, DBT *retdata);
	/* db_open_staged and db_publish below; an engine that fills one fills
	 * both, and its close slot discards a staged database not published. */
	DB *(*open_staged)(const char *name, mode_t file_mode);
	int (*publish)(DB *db, unsigned int flags);
	/* db_salvage below, given the name as open is. */
	int (*salvage)(const char *name, db_salvage_record_fn record, void *context, struct db_salvage_report *report);
};

/* Makes dbm_open pass names "scheme://..." to engine->open, with the name
 * whole.  The engine and its scheme string must outlive every handle it
 * opens; engines are never unregistered.  Returns 0, or -1 with errno
 * EINVAL for a malformed engine, EEXIST for a scheme already taken,
 * ENOMEM when the table is full. */
int db_register_engine(const struct db_engine *engine) __DB_NOTHROW;

/* The calls below take a handle that an engine opened and return 0, or
 * -1 with errno set: EINVAL for a null handle or one no engine opened,
 * ENOTSUP when its engine does not offer the call. */

/* Groups the stores and deletes that follow on the handle into one
 * transaction, ended by db_commit or db_rollback: until db_commit returns
 * 0 none of them is visible to other handles or durable, and a crash
 * loses them all; once it has, all of them survive a crash and a loss of
 * power.  Once a store or delete of the group fails, the group is failed
 * and undone: every later store, delete, fetch and walk step on the
 * handle fails with ECANCELED until db_commit or db_rollback ends it;
 * db_commit then fails with the errno of the store or delete that failed.
 * A handle closed inside a group commits it, or undoes it when it failed.
 *
 * On a handle opened O_RDONLY, db_begin begins a read group instead: every
 * fetch, walk step and db_seek on the handle until db_commit or
 * db_rollback sees the database as it was when db_begin returned, one
 * snapshot, whatever other handles of any process store or delete
 * meanwhile; they neither wait for the group nor are refused by it.  A
 * walk goes on from its cursor in that snapshot.  db_commit and
 * db_rollback end the group and return 0, and so does closing the
 * handle.  Stores and deletes on the handle fail with EPERM as ever and
 * leave the group as it is.  Should the engine lose the snapshot, the
 * group is failed: every later fetch and walk step fails with ECANCELED
 * until db_commit, which fails with the errno of the loss, or
 * db_rollback.  A read group may keep the engine from reusing the space
 * of what changed since it began: it is for reading a whole database
 * once, not for keeping.  All three engines offer read groups (on etcd
 * the snapshot is the cluster's revision at db_begin, lost with ENODATA
 * once etcd's compaction removes it); an engine without them fails
 * db_begin on a read-only handle with EPERM, as it fails a write group
 * there. */
int db_begin(DB *db) __DB_NOTHROW;
int db_commit(DB *db) __DB_NOTHROW;
/* Ends the group without committing it: all of it is undone. */
int db_rollback(DB *db) __DB_NOTHROW;

/* Sets how long each later call on the handle waits for another handle
 * that is writing the database before it fails with EAGAIN, in
 * milliseconds of the monotonic clock; 0 means not at all.  A new handle
 * waits 5000 milliseconds, or not at all when it was opened with
 * O_NONBLOCK.  On an engine without locks, such as etcd, it sets how long
 * each call keeps trying to reach the database's servers instead; the
 * open's is the engine's setting in the environment (see ndbm_db(3)). */
int db_set_wait(DB *db, unsigned int milliseconds) __DB_NOTHROW;

/* Rewrites the database into as few pages as its records need and gives
 * the space freed by deletes back to the file system.  It is one
 * transaction: a crash or power loss at any moment leaves the database
 * as it was before or as it is after.  Needs a handle that can write and
 * no group open on it. */
int db_compact(DB *db) __DB_NOTHROW;

/* Checks that the database is whole and that every record can be read.
 * Fails with EIO when it is damaged. */
int db_check(DB *db) __DB_NOTHROW;

/* What db_info reports about a database. */
struct db_info {
	uint64_t records;
	uint64_t file_bytes;      /* the database's pages, in bytes */
	uint64_t free_bytes;      /* of those, the pages no record uses */
	uint32_t page_size;       /* in bytes */
	int format_version;       /* the layout of the records in the file */
	const char *journal_mode; /* the engine's, such as "wal"; valid until
	                             the next call on the handle */
	const char *engine;       /* the engine's name, as db_resolve gives it */
	const char *details;      /* what else the engine reports, as lines
	                             "name: value\n", or ""; valid until the
	                             next call on the handle */
};

int db_info(DB *db, struct db_info *info) __DB_NOTHROW;

/* What the last call on a handle that failed was doing when it failed,
 * beyond its errno: its error, what failed in words ("the commit of the
 * write transaction", "no member of the cluster could be reached") and
 * where the call met the database: the path of its file, or the etcd
 * member it reached last.  The strings are the library's, valid until
 * the next call on the handle or its close; what and where are "" when
 * the engine says nothing of them, and error is 0 when no call on the
 * handle failed. */
struct db_failure {
	int error;
	const char *what;
	const char *where;
};

/* Sets *failure to the last failure of a call on db; with db null, to that
 * of the last open (dbm_open, db_file_open, db_open_staged) that an engine
 * of this library refused in the calling thread, valid until that
 * thread's next open.  Returns 0, or -1 with errno: EINVAL for a null
 * failure or a handle no engine opened, ENOTSUP for a handle of an engine
 * registered with db_register_engine.  It changes nothing of the handle:
 * neither its error indicator nor its last failure. */
int db_last_failure(const DB *db, struct db_failure *failure) __DB_NOTHROW;

/* Moves the handle's cursor to the first record whose key is not below
 * *key in the byte order of keys, sets *retkey and *retdata to it as the
 * seq slot does and returns 0, or returns 1 when every key is below *key;
 * DB_SEQ_NEXT steps then walk on from there.  The bytes it returns are
 * the handle's, as for the slots. */
int db_seek(DB *db, const DBT *key, DBT *retkey, DBT *retdata) __DB_NOTHROW;

/* A staged database: a new database built apart from the name it is to
 * have, so that the name appears with all of its records or not at all.
 * db_open_staged creates one, empty, for name (a name as dbm_open takes
 * it) and returns a read-write handle on it, owned by the caller; no
 * other handle can open it, and name is left as it is.  Returns NULL with
 * errno set: EEXIST when the database name exists, and otherwise as
 * dbm_open.  db_publish commits what the handle stored and makes the
 * staged database the database name in one step, then closes and frees
 * the handle; it returns 0, or -1 with errno, EEXIST when a database of
 * that name came to exist meanwhile, and the staged database is then
 * discarded.  Closing the handle in any other way discards it too.
 *
 * flags is 0 or DB_PUBLISH_REPLACE.  With DB_PUBLISH_REPLACE the staged
 * database takes the name even when a database has it: in one step, so
 * that no open ever finds the name missing or a database in part, while
 * the handles open on the database it replaces read on in it (see
 * ndbm_db(3) for what each engine then does with their stores).  A flag
 * db_publish does not take fails with EINVAL, and an engine that cannot
 * replace fails DB_PUBLISH_REPLACE with ENOTSUP; both leave the handle
 * open and staged. */
#define DB_PUBLISH_REPLACE 1
DB *db_open_staged(const char *name, mode_t file_mode) __DB_NOTHROW;
int db_publish(DB *db, unsigned int flags) __DB_NOTHROW;

/* What dbm_open makes of name, without opening or creating anything.
 * Sets *engine to the name of the engine that serves it ("sqlite" for the
 * file engine, or the scheme of a name "scheme://..."), a string that
 * lives as long as the library, and writes to path, a buffer of size
 * bytes, the path of the file that holds the database, or "" for an
 * engine that keeps none.  Returns 0, or -1 with errno: EINVAL for a null
 * argument, ENOENT for a name that names no database (empty, or a path
 * ending in "/"), EPROTONOSUPPORT for a scheme no engine serves,
 * ENAMETOOLONG when the path does not fit in size bytes. */
int db_resolve(const char *name, const char **engine, char *path, size_t size) __DB_NOTHROW;

/* The files the database name (a name as dbm_open takes it) is kept in,
 * without opening or creating anything: index 0 is the database's file,
 * and 1 on each file its engine keeps beside it by name, whether it
 * exists or not (the file engine: SQLite's journal, log and index; the
 * LMDB engine: LMDB's lock file).  Sets *kind to what the file is
 * ("database", "journal", "log", "index" or "lock file"), a string that
 * lives as long as the library, and writes to path, a buffer of size
 * bytes, its absolute path: the file the links of the database's file
 * lead to, and those beside it, through the real path of their
 * directory.  Returns 0; 1 when index is past the last file, and for
 * every index on an engine that keeps none; or -1 with errno as
 * db_resolve sets it, or as realpath(3) sets it for the directory. */
int db_resolve_file(const char *name, unsigned int index, const char **kind, char *path, size_t size) __DB_NOTHROW;

/* What db_salvage could and could not read.  A page is the engine's
 * unit of storage: for the file engine, a page of the database file or
 * of its log. */
struct db_salvage_report {
	uint64_t records;            /* handed to record */
	uint64_t records_unreadable; /* found damaged, and skipped */
	uint64_t pages_unreadable;   /* could not be read, with what they held */
};

/* Reads every record of the database name (a name as dbm_open takes it)
 * that can still be read, and hands each to record with context; skips
 * and counts in *report whatever cannot be read.  It opens nothing for
 * writing and writes nothing, so that a damaged database is left exactly
 * as it was, and it reads past damage that an open refuses.  Records come
 * in key order as far as the database's structure still gives it, then
 * those found apart from it, in key order among themselves.  It reads the
 * files as they lie, so a database that another process is writing
 * meanwhile may be read half changed.  *report is filled in whether it
 * succeeds or fails.  Returns 0 once it has read all it could, or -1
 * with errno: EINVAL for a null name, record or report, or a name that
 * holds no database of its engine; ENOENT for no database;
 * EPROTONOSUPPORT for a scheme no engine serves; ENOTSUP for an engine
 * without salvage; ECANCELED when record returned non-zero, which stops
 * it. */
int db_salvage(
	const char *name, db_salvage_record_fn record, void *context, struct db_salvage_report *report) __DB_NOTHROW;

/* Closes the handle through its close slot and returns what that reports:
 * 0, or -1 with errno set when the last changes could not be made
 * durable.  The handle is freed either way. */
int db_close(DB *db) __DB_NOTHROW;

#ifdef __cplusplus
}
#endif

#undef __DB_NOTHROW

#endif
