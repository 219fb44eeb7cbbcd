// SPDX-License-Identifier: MIT
// Builds the database of a store benchmark, records in key order, in
// transactions of many records:
//   make_database STORE PATH RECORDS DATA_BYTES
// with STORE and PATH as contenders.h takes them (ndbm's database is
// made anew; SQLite's is a copy of ndbm's, not made here).
#include "contenders.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

namespace {

constexpr std::uint64_t records_per_transaction = 65536;

template <class Store>
void fill(Store &store, std::uint64_t records, std::size_t data_bytes)
{
	std::vector<std::uint64_t> mixed(records);
	for (std::uint64_t i = 0; i < records; ++i)
		mixed[i] = mix(i);
	std::sort(mixed.begin(), mixed.end());
	RecordData data(data_bytes);
	for (std::uint64_t first = 0; first < records; first += records_per_transaction) {
		store.begin();
		for (std::uint64_t i = first; i < std::min(records, first + records_per_transaction); ++i) {
			Key key = key_of_mixed(mixed[i]);
			store.insert(key, data.version(0));
		}
		store.commit();
	}
	if constexpr (requires { store.settle(); })
		store.settle();
}

}  // namespace

int main(int argc, char **argv)
{
	if (argc != 5) {
		std::fprintf(stderr, "usage: %s STORE PATH RECORDS DATA_BYTES\n", argv[0]);
		return 2;
	}
	try {
		std::uint64_t records = std::strtoull(argv[3], nullptr, 10);
		std::size_t data_bytes = std::strtoull(argv[4], nullptr, 10);
		with_store(argv[1], argv[2], Opening::emptied,
			[&](auto &store) { fill(store, records, data_bytes); });
	} catch (const std::exception &e) {
		std::fprintf(stderr, "make_database: %s\n", e.what());
		return 1;
	}
	return 0;
}
