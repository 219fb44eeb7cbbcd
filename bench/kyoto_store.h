// SPDX-License-Identifier: MIT
// Kyoto Cabinet's hash database (HashDB) through its own API, in the
// shape of NdbmStore, with its default tuning (1,048,583 buckets, the
// first 64 MiB of the file mapped).  Each update outside a group is a
// transaction of its own, and a hard one (begin_transaction(true):
// Kyoto Cabinet's name for a transaction synced with the device), its
// write-ahead log synced before the file changes, so that it survives
// kill -9 and a power cut cannot damage the file.  That is what
// OAUTOTRAN with OAUTOSYNC does for each update (the same four fsync and
// one msync calls), but OAUTOSYNC also syncs after each update inside an
// explicit transaction.  A soft transaction (OAUTOTRAN alone, the old
// setting) syncs nothing, and a power cut may then leave the file to be
// repaired: Kyoto Cabinet has no setting that keeps the file whole and
// syncs less than once an update.  A group, which only the untimed
// loading and emptying of the benchmarks use, is a soft transaction
// synced at its commit: a hard one syncs every write of its log (100,000
// records took 15 s instead of 0.1).  sync() is synchronize(true).
// Records are walked in the order of the file, not of the keys.
#pragma once

#include "records.h"

#include <kchashdb.h>

#include <string>
#include <vector>

class KyotoStore {
public:
	// Opens, or creates, the database file at path.
	explicit KyotoStore(const std::string &path);
	~KyotoStore();
	KyotoStore(const KyotoStore &) = delete;
	KyotoStore &operator=(const KyotoStore &) = delete;

	long fetch(Key &key);
	bool insert(Key &key, datum data);
	void replace(Key &key, datum data);
	bool remove(Key &key);

	// Each walk is one cursor, in the order of the file.
	std::size_t walk_keys();
	std::size_t walk_with_data();

	void begin();
	void commit();
	// Makes every update so far durable: synchronize(true).
	void sync();

private:
	[[noreturn]] void fail(const char *what);
	// Runs update, which returns whether it changed the file, in a hard
	// transaction of its own unless a group is open.
	template <class Update>
	bool transaction(Update &&update);
	std::size_t walk(bool with_data);

	kyotocabinet::HashDB db_;
	std::vector<char> data_;
	bool in_group_ = false;
};
