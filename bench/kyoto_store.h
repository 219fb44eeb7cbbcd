// SPDX-License-Identifier: MIT
// Kyoto Cabinet's hash database (HashDB) through its own API, in the
// shape of NdbmStore, with its default tuning (1,048,583 buckets, the
// first 64 MiB of the file mapped).  The file is opened with OAUTOTRAN
// and OAUTOSYNC: each update is its own transaction, and a hard one
// (Kyoto Cabinet's name for a transaction synced with the device), its
// write-ahead log synced before the file changes, so that it survives
// kill -9 and a power cut cannot damage the file.  Without OAUTOSYNC
// the transactions are soft, synced with nothing, and a power cut may
// leave the file to be repaired: Kyoto Cabinet has no setting that keeps
// the file whole and syncs less than once an update.  sync() is
// synchronize(true).  Records are walked in the order of the file, not
// of the keys.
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
	std::size_t walk(bool with_data);

	kyotocabinet::HashDB db_;
	std::vector<char> data_;
};
