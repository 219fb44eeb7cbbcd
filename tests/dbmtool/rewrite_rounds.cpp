// SPDX-License-Identifier: MIT
// Usage: rewrite_rounds NAME COUNT ROUNDS [WAIT_MS]
// Another program writing the database while dbmtool reads it: round r
// stores "round r" under each of the keys "0" to COUNT-1 in one group,
// for r from 1 to ROUNDS, so that every snapshot of the database holds
// one round's data under every key.  Each round waits up to WAIT_MS
// milliseconds (a minute unless given) for other writers.  Exits 0 only
// when every round committed.
#include <ndbm.h>
#include <ndbm/db.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>

namespace {

bool rewrite(DBM *db, long count, long round)
{
	std::string data = "round " + std::to_string(round);
	if (db_begin(db) != 0)
		return false;
	for (long i = 0; i < count; i++) {
		std::string key = std::to_string(i);
		datum k{key.data(), key.size()}, d{data.data(), data.size()};
		if (dbm_store(db, k, d, DBM_REPLACE) != 0) {
			db_rollback(db);
			return false;
		}
	}
	return db_commit(db) == 0;
}

}  // namespace

int main(int argc, char **argv)
{
	if (argc != 4 && argc != 5)
		return 2;
	long count = std::strtol(argv[2], nullptr, 10), rounds = std::strtol(argv[3], nullptr, 10);
	unsigned wait_ms = argc == 5 ? static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)) : 60000;
	DBM *db = dbm_open(argv[1], O_RDWR, 0);
	if (db == nullptr || db_set_wait(db, wait_ms) != 0)
		return 1;
	bool ok = true;
	for (long round = 1; ok && round <= rounds; round++)
		ok = rewrite(db, count, round);
	return db_close(db) == 0 && ok ? 0 : 1;
}
