// SPDX-License-Identifier: MIT
// Real databases of the LMDB engine that the tests of damaged files craft
// their files from, and what a program that opens such a file finds.
#pragma once

#include "../support/temp_dir.h"

#include <string>

struct SampleShape {
	int records;        // keys of 160 bytes, data of 16, stored in one group
	int single_stores;  // then stored or replaced one transaction each
	int large_records;  // of 6,000 bytes (an overflow run each), then
	int large_deleted;  // those deleted again in one group
	size_t big_bytes;   // one more record of this size, when not 0
	int held_stores;    // last, replaces one transaction each while
			    // another handle holds its snapshot, so that
			    // each leaves a list of free pages
	int long_keys;      // keys of 1,200 bytes, kept in chunks, stored
			    // in the first group
};

// 1,205 records (4 of long keys) in a tree three levels deep, a few
// lists of free pages, the file under 1 MiB: what an open checks whole.
constexpr SampleShape attack_sample{1200, 9, 0, 0, 0, 0, 4};
// The same with a record of 1.2 MB: a file an open of its owner trusts.
constexpr SampleShape large_attack_sample{1200, 9, 0, 0, 1200000, 0, 4};

// The bytes of a closed database of that shape, made in dir.
std::string sample_database(const TempDir &dir, const SampleShape &shape);

// What a program finds that opens lmdb://DIR/db read-write and uses it
// (in the calling process: run it in a child): "refused" when the open
// fails with EIO, "foreign" with EINVAL; "damaged" when db_check fails
// with EIO (a file the open trusted may then crash LMDB: it is not used
// further); "sound" when db_check passes, and then every call works: a walk and a
// fetch of every key, a store of a new key, a delete, each seen by the
// next walk with every other record as it was, and db_check still passes.
// Anything else is a sentence saying what went wrong.
std::string use_database(const std::string &name);
