// SPDX-License-Identifier: MIT
// Loads records into a new LMDB database through LMDB's own API, in the
// key order of bulk_load, each put its own transaction or all in one,
// with the sync discipline named:
//   lmdb_load FILE RECORDS DATA_BYTES per-record|one-transaction nosync|nometasync|sync
// nosync: MDB_NOSYNC, as the store benchmarks open LMDB (a power cut may
// damage the database); nometasync: MDB_NOMETASYNC, what the LMDB engine
// of this library runs with (a commit syncs its pages, the next one its
// meta page; a power cut loses at most the last commit and never damages
// it); sync: LMDB's default, which syncs the meta page too.
// Prints as bulk_load: mode, records, seconds until the last put or the
// commit returned, seconds until the environment was closed, peak
// resident KiB.
#include "peak_rss.h"
#include "records.h"

#include <lmdb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

void check(int rc, const char *what)
{
	if (rc != MDB_SUCCESS) {
		std::fprintf(stderr, "lmdb_load: %s: %s\n", what, mdb_strerror(rc));
		std::exit(1);
	}
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char **argv)
{
	if (argc != 6) {
		std::fprintf(stderr,
			"usage: %s FILE RECORDS DATA_BYTES per-record|one-transaction "
			"nosync|nometasync|sync\n",
			argv[0]);
		return 2;
	}
	std::uint64_t records = std::strtoull(argv[2], nullptr, 10);
	RecordData data(std::strtoull(argv[3], nullptr, 10));
	std::string_view mode = argv[4], sync = argv[5];
	bool one_transaction = mode == "one-transaction";
	unsigned flags = MDB_NOSUBDIR | (sync == "nosync" ? MDB_NOSYNC : sync == "nometasync" ? MDB_NOMETASYNC : 0);
	std::string file = argv[1];
	unlink(file.c_str());
	unlink((file + "-lock").c_str());

	auto start = std::chrono::steady_clock::now();
	MDB_env *env = nullptr;
	check(mdb_env_create(&env), "create");
	check(mdb_env_set_mapsize(env, std::size_t{64} << 30), "map size");
	check(mdb_env_open(env, file.c_str(), flags, 0644), "open");
	MDB_txn *txn = nullptr;
	MDB_dbi dbi = 0;
	check(mdb_txn_begin(env, nullptr, 0, &txn), "begin");
	check(mdb_dbi_open(txn, nullptr, 0, &dbi), "open the database");
	for (std::uint64_t r = 0; r < records; ++r) {
		Key key = key_of(r);
		datum d = data.version(r);
		MDB_val k{key.as_datum().dsize, key.as_datum().dptr}, v{d.dsize, d.dptr};
		check(mdb_put(txn, dbi, &k, &v, MDB_NOOVERWRITE), "put");
		if (!one_transaction) {
			check(mdb_txn_commit(txn), "commit");
			check(mdb_txn_begin(env, nullptr, 0, &txn), "begin");
		}
	}
	check(mdb_txn_commit(txn), "commit");
	if (sync != "nosync")
		check(mdb_env_sync(env, 1), "sync");
	double loaded = seconds_since(start);
	mdb_env_close(env);
	double closed = seconds_since(start);
	std::printf("%s %s\t%llu\t%.3f\t%.3f\t%ld\n", argv[4], argv[5], static_cast<unsigned long long>(records),
		loaded, closed, peak_rss_kib());
	return 0;
}
