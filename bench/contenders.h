// SPDX-License-Identifier: MIT
// The stores the benchmarks set side by side, chosen by name at run
// time: "ndbm" (this library; path without its ".db"), "sqlite" (SQLite
// used directly on a database file of the same schema, with the file
// engine's pragmas), "sqlite-full" (the same with synchronous=FULL),
// "lmdb" (a file, at the LMDB engine's sync discipline), "lmdb-nosync"
// (the same with MDB_NOSYNC, which does not keep the promise), "rocksdb"
// (a directory) and "kyoto" (Kyoto Cabinet's hash database, a file).
// Each header states the guarantee its store is set for.
#pragma once

#include "kyoto_store.h"
#include "lmdb_store.h"
#include "ndbm_store.h"
#include "rocksdb_store.h"
#include "sqlite_ceiling.h"

#include <stdexcept>
#include <string>
#include <string_view>

enum class Opening { existing, read_only, emptied };

// Opens the named contender's database at path and calls f with the
// store.  Opening::emptied starts ndbm's database empty and
// Opening::read_only opens it for reading only; the peers open or create
// theirs as they are, for reading and writing; SQLite's must already hold
// the table.
template <class F>
void with_store(std::string_view contender, const std::string &path, Opening opening, F &&f)
{
	if (contender == "ndbm") {
		int flags = opening == Opening::emptied ? O_RDWR | O_CREAT | O_TRUNC
			: opening == Opening::read_only ? O_RDONLY
							: O_RDWR;
		NdbmStore store(path, flags);
		f(store);
	} else if (contender == "sqlite" || contender == "sqlite-full") {
		SqliteCeiling store(path, contender == "sqlite" ? SqliteSync::normal : SqliteSync::full);
		f(store);
	} else if (contender == "lmdb" || contender == "lmdb-nosync") {
		LmdbStore store(path, contender == "lmdb" ? LmdbSync::nometasync : LmdbSync::nosync);
		f(store);
	} else if (contender == "rocksdb") {
		RocksdbStore store(path);
		f(store);
	} else if (contender == "kyoto") {
		KyotoStore store(path);
		f(store);
	} else {
		throw std::invalid_argument("unknown store " + std::string(contender));
	}
}
