// SPDX-License-Identifier: MIT
// Builds the database of a store benchmark in transactions of many
// records, inserted in key order or in the scattered order of their
// numbers (records.h), as a database filled by a caller's input is:
//   make_database STORE PATH RECORDS DATA_BYTES [key-order|scattered]
// with STORE and PATH as contenders.h takes them (ndbm's database is
// made anew; SQLite's is a copy of ndbm's, not made here).  A B-tree
// filled in key order has its leaves full and in the file's order; one
// filled in scattered order has them split, about two thirds full, and
// strewn over the file.
#include "contenders.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <vector>

namespace {

constexpr std::uint64_t records_per_transaction = 65536;

template <class Store>
void fill(Store &store, std::uint64_t records, std::size_t data_bytes, bool key_order)
{
	std::vector<std::uint64_t> mixed(records);
	for (std::uint64_t i = 0; i < records; ++i)
		mixed[i] = mix(i);
	if (key_order)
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
	std::string_view order = argc == 6 ? argv[5] : "key-order";
	if ((argc != 5 && argc != 6) || (order != "key-order" && order != "scattered")) {
		std::fprintf(stderr, "usage: %s STORE PATH RECORDS DATA_BYTES [key-order|scattered]\n", argv[0]);
		return 2;
	}
	try {
		std::uint64_t records = std::strtoull(argv[3], nullptr, 10);
		std::size_t data_bytes = std::strtoull(argv[4], nullptr, 10);
		with_store(argv[1], argv[2], Opening::emptied,
			[&](auto &store) { fill(store, records, data_bytes, order == "key-order"); });
	} catch (const std::exception &e) {
		std::fprintf(stderr, "make_database: %s\n", e.what());
		return 1;
	}
	return 0;
}
