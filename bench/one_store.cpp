// SPDX-License-Identifier: MIT
// One job on one store's database in a process of its own, so that its
// system calls and its memory are the store's alone:
//   one_store STORE PATH put             opens the database, stores one
//                                        record, closes it
//   one_store STORE PATH work RECORDS DATA_BYTES
//                                        opens the database of RECORDS
//                                        records, fetches 100,000 of them,
//                                        replaces 1,000, walks them all
//                                        reading each one's data, and
//                                        prints STORE and the peak resident
//                                        KiB of the process
// with STORE and PATH as contenders.h takes them.  Peak resident memory
// counts the pages of a mapped database file the process touched.
#include "contenders.h"
#include "peak_rss.h"
#include "store_operations.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>

namespace {

template <class Store>
void put_one(Store &store)
{
	Key key = key_of(fresh_base - 1);
	RecordData data(100);
	store.replace(key, data.version(unused_versions()));
}

template <class Store>
void work(Store &store, const StoreShape &shape)
{
	RecordPicker picker(shape.records, 7);
	for (int i = 0; i < 100000; ++i) {
		Key key = key_of(picker.next());
		if (store.fetch(key) != static_cast<long>(shape.data_bytes))
			throw std::runtime_error("a fetch missed a record");
	}
	RecordData data(shape.data_bytes);
	std::uint64_t version = unused_versions();
	for (int i = 0; i < 1000; ++i) {
		Key key = key_of(picker.next());
		store.replace(key, data.version(version + static_cast<std::uint64_t>(i)));
	}
	if (store.walk_with_data() != shape.records)
		throw std::runtime_error("the walk did not meet every record once");
}

}  // namespace

int main(int argc, char **argv)
{
	std::string_view job = argc > 3 ? argv[3] : "";
	if (!((argc == 4 && job == "put") || (argc == 6 && job == "work"))) {
		std::fprintf(stderr, "usage: %s STORE PATH put | STORE PATH work RECORDS DATA_BYTES\n", argv[0]);
		return 2;
	}
	try {
		with_store(argv[1], argv[2], Opening::existing, [&](auto &store) {
			if (job == "put")
				put_one(store);
			else
				work(store,
					StoreShape{std::strtoull(argv[4], nullptr, 10),
						std::strtoull(argv[5], nullptr, 10)});
		});
		if (job == "work")
			std::printf("%s\t%ld\n", argv[1], peak_rss_kib());
	} catch (const std::exception &e) {
		std::fprintf(stderr, "one_store: %s\n", e.what());
		return 1;
	}
	return 0;
}
