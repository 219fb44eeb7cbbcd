/* SPDX-License-Identifier: MIT */
/* A C program that fills a handle's slots itself with a small sorted
 * table and drives the five record operations through <ndbm.h>. */
#include <ndbm.h>

#include <stdio.h>
#include <string.h>

#define CAPACITY 8

/* Record i is keys[i] with data[i]. The first count entries are sorted by compare, and no key
   occurs twice. A DBT is copied as pointer and size alone, so the bytes it points at must outlive
   the table. */
struct table {
	DBT keys[CAPACITY];
	DBT data[CAPACITY];
	size_t count;
	size_t cursor;
};

/* The common length is compared first, then the shorter key sorts first: "ab" against "abc" finds
   two equal bytes and gives -1. With a common length of 0, memcmp is not called. */
static int compare(const DBT *a, const DBT *b)
{
	size_t n = a->size < b->size ? a->size : b->size;
	int c = n ? memcmp(a->data, b->data, n) : 0;
	if (c != 0)
		return c;
	return (a->size > b->size) - (a->size < b->size);
}

/* Returns the first index whose key is not less than key, or count when there is none. That is
   also the place to insert at: with a and c held, b gives index 1 and *found 0. */
static size_t find(const struct table *t, const DBT *key, int *found)
{
	size_t i;
	for (i = 0; i < t->count; i++) {
		int c = compare(&t->keys[i], key);
		if (c >= 0) {
			*found = c == 0;
			return i;
		}
	}
	*found = 0;
	return i;
}

static int table_get(const DB *db, const DBT *key, DBT *data, unsigned int flags)
{
	struct table *t = db->internal;
	int found;
	size_t i = find(t, key, &found);
	if (flags != 0)
		return -1;
	if (!found)
		return 1;
	*data = t->data[i];
	return 0;
}

static int table_put(const DB *db, DBT *key, const DBT *data, unsigned int flags)
{
	struct table *t = db->internal;
	int found;
	size_t i = find(t, key, &found);
	/* A key already held is dealt with before the capacity check, so a full table still takes a
	   replacement. */
	if (found) {
		if (flags == DB_PUT_NOOVERWRITE)
			return 1;
		t->data[i] = *data;
		return 0;
	}
	if (t->count == CAPACITY)
		return -2;
	/* Opens a gap at i in both arrays, which must shift alike to keep the records paired. The
	   ranges overlap, hence memmove; at i == count nothing moves. */
	memmove(&t->keys[i + 1], &t->keys[i], (t->count - i) * sizeof(DBT));
	memmove(&t->data[i + 1], &t->data[i], (t->count - i) * sizeof(DBT));
	t->keys[i] = *key;
	t->data[i] = *data;
	t->count++;
	return 0;
}

static int table_del(const DB *db, const DBT *key, unsigned int flags)
{
	struct table *t = db->internal;
	int found;
	size_t i = find(t, key, &found);
	(void)flags;
	if (!found)
		return 1;
	memmove(&t->keys[i], &t->keys[i + 1], (t->count - i - 1) * sizeof(DBT));
	memmove(&t->data[i], &t->data[i + 1], (t->count - i - 1) * sizeof(DBT));
	t->count--;
	return 0;
}

static int table_seq(const DB *db, DBT *key, DBT *data, unsigned int flags)
{
	struct table *t = db->internal;
	size_t i = flags == DB_SEQ_FIRST ? 0 : t->cursor + 1;
	if (flags != DB_SEQ_FIRST && flags != DB_SEQ_NEXT)
		return -1;
	if (i >= t->count)
		return 1;
	/* The cursor moves on success alone, so a step past the end leaves it on the last record. */
	t->cursor = i;
	*key = t->keys[i];
	*data = t->data[i];
	return 0;
}

static int failures;

static void check(int ok, const char *what)
{
	if (!ok) {
		fprintf(stderr, "c_handle_test: %s\n", what);
		failures++;
	}
}

static datum text(const char *s)
{
	datum d;
	d.dptr = (void *)s;
	d.dsize = strlen(s);
	return d;
}

static int is(datum d, const char *s)
{
	return d.dptr != NULL && d.dsize == strlen(s) && memcmp(d.dptr, s, d.dsize) == 0;
}

int main(void)
{
	struct table t;
	DB handle;
	DBM *db = &handle;
	datum k;

	memset(&t, 0, sizeof t);
	memset(&handle, 0, sizeof handle);
	handle.type = DB_HASH;
	handle.del = table_del;
	handle.get = table_get;
	handle.put = table_put;
	handle.seq = table_seq;
	handle.internal = &t;

	check(dbm_firstkey(db).dptr == NULL, "firstkey of an empty table");
	check(dbm_fetch(db, text("b")).dptr == NULL, "fetch of a missing key");
	check(dbm_store(db, text("b"), text("two"), DBM_INSERT) == 0, "insert b");
	check(dbm_store(db, text("a"), text("one"), DBM_INSERT) == 0, "insert a");
	check(dbm_store(db, text("a"), text("uno"), DBM_INSERT) == 1, "insert over a");
	check(is(dbm_fetch(db, text("a")), "one"), "insert left a as it was");
	check(dbm_store(db, text("a"), text("uno"), DBM_REPLACE) == 0, "replace a");
	check(is(dbm_fetch(db, text("a")), "uno"), "fetch replaced a");
	check(dbm_store(db, text("c"), text("three"), -1) == 0, "store with mode -1");

	k = dbm_firstkey(db);
	check(is(k, "a"), "walk starts at a");
	check(is(dbm_nextkey(db), "b"), "walk goes on to b");
	check(is(dbm_nextkey(db), "c"), "walk goes on to c");
	check(dbm_nextkey(db).dptr == NULL, "walk ends after c");

	check(dbm_delete(db, text("b")) == 0, "delete b");
	check(dbm_delete(db, text("b")) == -1, "delete missing b");
	check(dbm_fetch(db, text("b")).dptr == NULL, "fetch deleted b");

	/* a and c are left, so six more keys make eight. Each key is one character inside the literal,
	   which lives as long as the program. */
	for (const char *fill = "defghi"; *fill; fill++) {
		datum one = {(void *)fill, 1};
		dbm_store(db, one, text("-"), DBM_REPLACE);
	}
	check(t.count == CAPACITY, "table is full");
	/* z is not held, so table_put reaches its capacity check and gives -2. */
	check(dbm_store(db, text("z"), text("full"), DBM_REPLACE) == -2, "a failed put is passed on unchanged");

	if (failures == 0)
		printf("c_handle_test: all checks passed\n");
	return failures != 0;
}
