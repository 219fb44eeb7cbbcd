// SPDX-License-Identifier: MIT
// Kyoto Cabinet's hash database (HashDB) through its own API, in the
// shape of NdbmStore, with its default tuning (1,048,583 buckets, the
// first 64 MiB of the file mapped).  Acknowledged writes survive kill -9
// of the process: the file is opened with OAUTOTRAN and without
// OAUTOSYNC, so each update is its own transaction, its write-ahead log
// and its changes written to the kernel's page cache before the call
// returns, and an update cut short by the kill is rolled back at the next
// open; nothing is synced.  A power cut may lose the recent updates and
// may leave the file for Kyoto Cabinet to repair.  Records are walked in
// the order of the file, not of the keys.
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

private:
	[[noreturn]] void fail(const char *what);
	std::size_t walk(bool with_data);

	kyotocabinet::HashDB db_;
	std::vector<char> data_;
};
