// SPDX-License-Identifier: MIT
// RocksDB through its own API, in the shape of NdbmStore, with its
// default options.  Acknowledged writes survive kill -9 of the process:
// the write-ahead log is on and each write is appended to it with
// write(2) before the call returns, with sync=false, so nothing is synced
// by the write.  A power cut may lose the writes since the last sync();
// recovery (kPointInTimeRecovery, the default) brings the database back
// to a consistent point.  sync() is SyncWAL, RocksDB's call that makes
// every write so far durable.
#pragma once

#include "records.h"

#include <rocksdb/db.h>
#include <rocksdb/write_batch.h>

#include <memory>
#include <string>

class RocksdbStore {
public:
	// Opens, or creates, the database in the directory at path.
	explicit RocksdbStore(const std::string &path);

	long fetch(Key &key);
	// Insert and remove read the key before they write, to tell whether
	// it was there.
	bool insert(Key &key, datum data);
	void replace(Key &key, datum data);
	bool remove(Key &key);

	// Each walk is one iterator.
	std::size_t walk_keys();
	std::size_t walk_with_data();

	// Gathers the writes until commit into one batch, written at commit.
	// Reads do not see the batch, and insert and remove inside it do not
	// look for the key: they are for loading and emptying.
	void begin();
	void commit();
	// Makes every write so far durable: SyncWAL.
	void sync();

	// Writes the memory table out and compacts every level, as a
	// database that has settled after its load.
	void settle();

private:
	std::size_t walk(bool with_data);

	std::unique_ptr<rocksdb::DB> db_;
	std::unique_ptr<rocksdb::WriteBatch> batch_;
	rocksdb::PinnableSlice found_;
};
