// SPDX-License-Identifier: MIT
// Loads records into a new database through dbm_store, in the scattered
// key order a caller's input has, either each store its own durable
// transaction or all of them in one:
//   bulk_load PATH RECORDS DATA_BYTES per-record|one-transaction
// prints: mode, records, seconds until the last store or the commit
// returned, seconds until the handle was closed, peak resident KiB.
#include "peak_rss.h"
#include "records.h"

#include <ndbm/db.h>
#include <ndbm.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>

namespace {

[[noreturn]] void die(const char *what)
{
	std::fprintf(stderr, "bulk_load: %s: %s\n", what, std::strerror(errno));
	std::exit(1);
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char **argv)
{
	if (argc != 5) {
		std::fprintf(stderr, "usage: %s PATH RECORDS DATA_BYTES per-record|one-transaction\n", argv[0]);
		return 2;
	}
	std::uint64_t records = std::strtoull(argv[2], nullptr, 10);
	RecordData data(std::strtoull(argv[3], nullptr, 10));
	std::string_view mode = argv[4];
	bool one_transaction = mode == "one-transaction";
	if (!one_transaction && mode != "per-record") {
		std::fprintf(stderr, "bulk_load: unknown mode %s\n", argv[4]);
		return 2;
	}

	auto start = std::chrono::steady_clock::now();
	DBM *db = dbm_open(argv[1], O_RDWR | O_CREAT | O_TRUNC, 0644);
	if (db == nullptr)
		die("open");
	if (one_transaction && db_begin(db) != 0)
		die("begin");
	for (std::uint64_t r = 0; r < records; ++r) {
		Key key = key_of(r);
		if (dbm_store(db, key.as_datum(), data.version(r), DBM_INSERT) != 0)
			die("store");
	}
	if (one_transaction && db_commit(db) != 0)
		die("commit");
	double loaded = seconds_since(start);
	dbm_close(db);
	double closed = seconds_since(start);
	std::printf("%s\t%llu\t%.3f\t%.3f\t%ld\n", argv[4], static_cast<unsigned long long>(records), loaded, closed,
		peak_rss_kib());
	return 0;
}
