// SPDX-License-Identifier: MIT
// Usage: store_one NAME KEY DATA
// Another program using the database: opens NAME, creating it when it is
// missing, stores DATA under KEY and closes it.  Exits 0 only when
// dbm_open, dbm_store and db_close all succeeded: the store was
// acknowledged.
#include <ndbm.h>
#include <ndbm/db.h>

#include <cstring>
#include <fcntl.h>

int main(int argc, char **argv)
{
	if (argc != 4)
		return 2;
	DBM *db = dbm_open(argv[1], O_RDWR | O_CREAT, 0644);
	if (db == nullptr)
		return 1;
	datum key{argv[2], std::strlen(argv[2])}, data{argv[3], std::strlen(argv[3])};
	int stored = dbm_store(db, key, data, DBM_REPLACE);
	int closed = db_close(db);
	return stored == 0 && closed == 0 ? 0 : 1;
}
