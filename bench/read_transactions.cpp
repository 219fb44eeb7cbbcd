// SPDX-License-Identifier: MIT
// What a fetch pays for seeing every commit made before it began, in
// LMDB used directly on a database of records of 16-byte keys and
// 100-byte data:
//   read_transactions FILE RECORDS
// kept: one read transaction for every fetch (sees no later commit);
// renewed: a transaction renewed and reset around each fetch; checked:
// one kept while the meta page's last transaction is unchanged
// (mdb_env_info), renewed when it changed, as the LMDB engine keeps its
// snapshot (which reads the meta pages in its own map of the file).  Prints the median
// nanoseconds a fetch of each kind over 5 alternating blocks.
#include "records.h"

#include <lmdb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void check(int rc, const char *what)
{
	if (rc != MDB_SUCCESS) {
		std::fprintf(stderr, "read_transactions: %s: %s\n", what, mdb_strerror(rc));
		std::exit(1);
	}
}

enum class Kind { kept, renewed, checked };

// txn is active when a block begins and ends.
double block(MDB_env *env, MDB_dbi dbi, MDB_txn *txn, Kind kind, std::uint64_t records, std::uint64_t fetches)
{
	std::uint64_t found = 0;
	if (kind == Kind::renewed)
		mdb_txn_reset(txn);
	auto start = std::chrono::steady_clock::now();
	for (std::uint64_t i = 0; i < fetches; ++i) {
		if (kind == Kind::renewed)
			check(mdb_txn_renew(txn), "renew");
		if (kind == Kind::checked) {
			MDB_envinfo info;
			mdb_env_info(env, &info);
			if (info.me_last_txnid != mdb_txn_id(txn)) {
				mdb_txn_reset(txn);
				check(mdb_txn_renew(txn), "renew");
			}
		}
		Key key = key_of(mix(i) % records);
		MDB_val k{key.as_datum().dsize, key.as_datum().dptr}, v;
		found += mdb_get(txn, dbi, &k, &v) == 0;
		if (kind == Kind::renewed)
			mdb_txn_reset(txn);
	}
	double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
	if (kind == Kind::renewed)
		check(mdb_txn_renew(txn), "renew");
	if (found != fetches)
		std::fprintf(stderr, "read_transactions: %llu of %llu found\n", static_cast<unsigned long long>(found),
			static_cast<unsigned long long>(fetches));
	return ns / static_cast<double>(fetches);
}

}  // namespace

int main(int argc, char **argv)
{
	if (argc != 3) {
		std::fprintf(stderr, "usage: %s FILE RECORDS\n", argv[0]);
		return 2;
	}
	std::uint64_t records = std::strtoull(argv[2], nullptr, 10);
	MDB_env *env = nullptr;
	check(mdb_env_create(&env), "create");
	check(mdb_env_set_mapsize(env, std::size_t{64} << 30), "map size");
	check(mdb_env_open(env, argv[1], MDB_NOSUBDIR | MDB_NOSYNC | MDB_NOTLS, 0644), "open");
	MDB_txn *txn = nullptr;
	MDB_dbi dbi = 0;
	check(mdb_txn_begin(env, nullptr, 0, &txn), "begin");
	check(mdb_dbi_open(txn, nullptr, 0, &dbi), "open the database");
	RecordData data(100);
	for (std::uint64_t r = 0; r < records; ++r) {
		Key key = key_of(r);
		datum d = data.version(r);
		MDB_val k{key.as_datum().dsize, key.as_datum().dptr}, v{d.dsize, d.dptr};
		check(mdb_put(txn, dbi, &k, &v, 0), "put");
	}
	check(mdb_txn_commit(txn), "commit");
	check(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), "begin reading");
	const Kind kinds[] = {Kind::kept, Kind::renewed, Kind::checked};
	const char *names[] = {"kept", "renewed", "checked"};
	std::vector<double> ns[3];
	for (int round = 0; round < 5; ++round)
		for (int k = 0; k < 3; ++k) {
			int kind = (k + round) % 3;
			ns[kind].push_back(block(env, dbi, txn, kinds[kind], records, 1000000));
		}
	for (int k = 0; k < 3; ++k) {
		std::sort(ns[k].begin(), ns[k].end());
		std::printf("fetch\t%s\t%.1f\n", names[k], ns[k][2]);
	}
	mdb_txn_abort(txn);
	mdb_env_close(env);
	return 0;
}
