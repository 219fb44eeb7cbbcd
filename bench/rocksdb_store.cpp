// SPDX-License-Identifier: MIT
#include "rocksdb_store.h"

#include <stdexcept>

namespace {

void check(const rocksdb::Status &status, const char *what)
{
	if (!status.ok())
		throw std::runtime_error(std::string("rocksdb: ") + what + ": " + status.ToString());
}

rocksdb::Slice slice_of(Key &key) noexcept
{
	return rocksdb::Slice(key.bytes, key_size);
}

rocksdb::Slice slice_of(datum data) noexcept
{
	return rocksdb::Slice(static_cast<const char *>(data.dptr), data.dsize);
}

// A write goes to the log but returns without waiting for the disk; sync() waits for it, and needs
// the log left on.
rocksdb::WriteOptions write_options()
{
	rocksdb::WriteOptions options;
	options.sync = false;
	options.disableWAL = false;
	return options;
}

}  // namespace

RocksdbStore::RocksdbStore(const std::string &path)
{
	rocksdb::Options options;
	options.create_if_missing = true;
	rocksdb::DB *db = nullptr;
	check(rocksdb::DB::Open(options, path, &db), "open");
	db_.reset(db);
}

// Returns the size of the data, or -1 for an absent key; any other failure throws. found_ holds
// the value until the next fetch resets it.
long RocksdbStore::fetch(Key &key)
{
	found_.Reset();
	rocksdb::Status status = db_->Get(rocksdb::ReadOptions(), db_->DefaultColumnFamily(), slice_of(key), &found_);
	if (status.IsNotFound())
		return -1;
	check(status, "get");
	read_bytes(found_.data(), found_.size());
	return static_cast<long>(found_.size());
}

bool RocksdbStore::insert(Key &key, datum data)
{
	// Put overwrites silently, so outside a batch a lookup finds duplicates first. Inside one
	// there is no lookup, and the result is true even for a key already stored.
	if (!batch_ && fetch(key) >= 0)
		return false;
	if (batch_)
		check(batch_->Put(slice_of(key), slice_of(data)), "put");
	else
		check(db_->Put(write_options(), slice_of(key), slice_of(data)), "put");
	return true;
}

void RocksdbStore::replace(Key &key, datum data)
{
	if (batch_)
		check(batch_->Put(slice_of(key), slice_of(data)), "put");
	else
		check(db_->Put(write_options(), slice_of(key), slice_of(data)), "put");
}

bool RocksdbStore::remove(Key &key)
{
	if (batch_) {
		check(batch_->Delete(slice_of(key)), "delete");
		return true;
	}
	// Delete also succeeds on an absent key, so only the fetch can tell whether there was a record
	// to remove.
	if (fetch(key) < 0)
		return false;
	check(db_->Delete(write_options(), slice_of(key)), "delete");
	return true;
}

std::size_t RocksdbStore::walk(bool with_data)
{
	std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions()));
	std::size_t keys = 0;
	for (it->SeekToFirst(); it->Valid(); it->Next()) {
		if (it->key().data() == nullptr || (with_data && it->value().data() == nullptr))
			break;
		++keys;
	}
	// Valid() turns false on an error as well as at the end, so the status must be checked before
	// the count is trusted.
	check(it->status(), "walk");
	return keys;
}

std::size_t RocksdbStore::walk_keys()
{
	return walk(false);
}

std::size_t RocksdbStore::walk_with_data()
{
	return walk(true);
}

void RocksdbStore::begin()
{
	batch_ = std::make_unique<rocksdb::WriteBatch>();
}

void RocksdbStore::commit()
{
	// Empties batch_ before writing, so that even when the write throws, later calls go straight
	// to the database again.
	std::unique_ptr<rocksdb::WriteBatch> batch = std::move(batch_);
	check(db_->Write(write_options(), batch.get()), "write");
}

void RocksdbStore::sync()
{
	check(db_->SyncWAL(), "sync the log");
}

void RocksdbStore::settle()
{
	check(db_->Flush(rocksdb::FlushOptions()), "flush");
	// The null bounds stand for the whole key range.
	check(db_->CompactRange(rocksdb::CompactRangeOptions(), nullptr, nullptr), "compact");
}
