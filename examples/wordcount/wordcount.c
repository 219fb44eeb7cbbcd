/* SPDX-License-Identifier: MIT */
/* Counts the words of standard input in a database, adding to the counts
 * that earlier runs left there, then prints every word the database holds
 * with its count, in key order.
 *
 *	wordcount FILE < text
 *
 * A word is a run of letters and digits, counted in lower case. */
#include <ndbm.h>

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define WORD_MAX 64

static void die(const char *name)
{
	fprintf(stderr, "wordcount: %s: %s\n", name, strerror(errno));
	exit(1);
}

/* The count stored under word, kept as decimal text; 0 when there is none. */
static long stored_count(DBM *db, datum word)
{
	char text[32];
	datum data = dbm_fetch(db, word);
	if (data.dptr == NULL || data.dsize >= sizeof text)
		return 0;
	memcpy(text, data.dptr, data.dsize);
	text[data.dsize] = '\0';
	return strtol(text, NULL, 10);
}

static void add_word(DBM *db, const char *file, char *word, size_t length)
{
	char text[32];
	datum key, data;
	key.dptr = word;
	key.dsize = length;
	data.dptr = text;
	data.dsize = (size_t)sprintf(text, "%ld", stored_count(db, key) + 1);
	if (dbm_store(db, key, data, DBM_REPLACE) < 0)
		die(file);
}

static void count_words(DBM *db, const char *file, FILE *in)
{
	char word[WORD_MAX];
	size_t length = 0;
	int c;
	while ((c = getc(in)) != EOF) {
		if (isalnum(c) && length < sizeof word) {
			word[length++] = (char)tolower(c);
		} else if (!isalnum(c) && length > 0) {
			add_word(db, file, word, length);
			length = 0;
		}
	}
	if (length > 0)
		add_word(db, file, word, length);
}

/* A key returned by dbm_firstkey or dbm_nextkey is valid only until the
 * next call on the handle, so it is copied before the fetch. */
static void print_counts(DBM *db, const char *file)
{
	char word[WORD_MAX];
	datum key;
	for (key = dbm_firstkey(db); key.dptr != NULL; key = dbm_nextkey(db)) {
		size_t length = key.dsize < sizeof word ? key.dsize : sizeof word;
		memcpy(word, key.dptr, length);
		key.dptr = word;
		key.dsize = length;
		printf("%.*s %ld\n", (int)length, word, stored_count(db, key));
	}
	if (dbm_error(db))
		die(file);
}

int main(int argc, char **argv)
{
	DBM *db;
	if (argc != 2) {
		fprintf(stderr, "usage: wordcount FILE < text\n");
		return 2;
	}
	db = dbm_open(argv[1], O_RDWR | O_CREAT, 0666);
	if (db == NULL)
		die(argv[1]);
	count_words(db, argv[1], stdin);
	print_counts(db, argv[1]);
	dbm_close(db);
	return 0;
}
