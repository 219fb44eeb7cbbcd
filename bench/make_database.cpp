// Builds the database of a store benchmark in one transaction, records
// in key order:  make_database PATH RECORDS DATA_BYTES  makes PATH.db.
#include "records.h"

#include <ndbm/db.h>
#include <ndbm.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <vector>

namespace {

[[noreturn]] void die(const char *what)
{
	std::fprintf(stderr, "make_database: %s: %s\n", what, std::strerror(errno));
	std::exit(1);
}

}  // namespace

int main(int argc, char **argv)
{
	if (argc != 4) {
		std::fprintf(stderr, "usage: %s PATH RECORDS DATA_BYTES\n", argv[0]);
		return 2;
	}
	std::uint64_t records = std::strtoull(argv[2], nullptr, 10);
	RecordData data(std::strtoull(argv[3], nullptr, 10));

	std::vector<std::uint64_t> mixed(records);
	for (std::uint64_t i = 0; i < records; ++i)
		mixed[i] = mix(i);
	std::sort(mixed.begin(), mixed.end());

	DBM *db = dbm_open(argv[1], O_RDWR | O_CREAT | O_TRUNC, 0644);
	if (db == nullptr)
		die("open");
	if (db_file_begin(db) != 0)
		die("begin");
	for (std::uint64_t m : mixed) {
		Key key = key_of_mixed(m);
		if (dbm_store(db, key.as_datum(), data.version(0), DBM_INSERT) != 0)
			die("store");
	}
	if (db_file_commit(db) != 0)
		die("commit");
	dbm_close(db);
	return 0;
}
