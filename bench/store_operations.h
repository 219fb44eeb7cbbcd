// SPDX-License-Identifier: MIT
// The operations of the store benchmarks, each written once for any store
// in the shape of NdbmStore.  Call i of an operation uses the same record
// on every store; run makes calls [first, first + count) and returns
// false when a store answers wrongly.  prepare and finish do the untimed
// work, in one transaction, before and after all the calls of a
// repetition, that leaves the database holding the records it held.
#pragma once

#include "records.h"

#include <chrono>
#include <cstdint>

// Calls timed in one block on one store before the other store's turn.
// A store's first writes after a block of a store that syncs each commit
// cost more (an unsynced LMDB commit 9.7 us against 4.9 in a bare loop,
// the next ones 5.1): blocks of 256 writes spread that over more calls.
constexpr std::uint64_t read_block = 256;
constexpr std::uint64_t write_block = 256;

struct StoreShape {
	std::uint64_t records;
	std::size_t data_bytes;
};

// A record of the database, drawn evenly for call i.
inline std::uint64_t present_record(const StoreShape &shape, std::uint64_t i, std::uint64_t salt)
{
	return mix(i ^ salt) % shape.records;
}

struct Untouched {
	template <class Store>
	void prepare(Store &, std::uint64_t, std::uint64_t) const
	{}
	template <class Store>
	void finish(Store &, std::uint64_t, std::uint64_t) const
	{}
};

struct FetchPresent : Untouched {
	StoreShape shape;

	template <class Store>
	bool run(Store &store, std::uint64_t first, std::uint64_t count) const
	{
		for (std::uint64_t i = first; i < first + count; ++i) {
			Key key = key_of(present_record(shape, i, 1));
			if (store.fetch(key) != static_cast<long>(shape.data_bytes))
				return false;
		}
		return true;
	}
};

struct FetchMissing : Untouched {
	StoreShape shape;

	template <class Store>
	bool run(Store &store, std::uint64_t first, std::uint64_t count) const
	{
		for (std::uint64_t i = first; i < first + count; ++i) {
			Key key = key_of(missing_base + i);
			if (store.fetch(key) != -1)
				return false;
		}
		return true;
	}
};

// Records inserted by one operation and deleted by the other, untimed,
// in one transaction.
struct FreshRecords {
	StoreShape shape;

	template <class Store>
	void insert_all(Store &store, std::uint64_t first, std::uint64_t count) const
	{
		RecordData data(shape.data_bytes);
		store.begin();
		for (std::uint64_t i = first; i < first + count; ++i) {
			Key key = key_of(fresh_base + i);
			store.insert(key, data.version(i));
		}
		store.commit();
	}

	template <class Store>
	void remove_all(Store &store, std::uint64_t first, std::uint64_t count) const
	{
		store.begin();
		for (std::uint64_t i = first; i < first + count; ++i) {
			Key key = key_of(fresh_base + i);
			store.remove(key);
		}
		store.commit();
	}
};

struct Insert : FreshRecords {
	template <class Store>
	void prepare(Store &, std::uint64_t, std::uint64_t) const
	{}

	template <class Store>
	bool run(Store &store, std::uint64_t first, std::uint64_t count) const
	{
		RecordData data(shape.data_bytes);
		for (std::uint64_t i = first; i < first + count; ++i) {
			Key key = key_of(fresh_base + i);
			if (!store.insert(key, data.version(i)))
				return false;
		}
		return true;
	}

	template <class Store>
	void finish(Store &store, std::uint64_t first, std::uint64_t count) const
	{
		remove_all(store, first, count);
	}
};

struct Delete : FreshRecords {
	template <class Store>
	void prepare(Store &store, std::uint64_t first, std::uint64_t count) const
	{
		insert_all(store, first, count);
	}

	template <class Store>
	bool run(Store &store, std::uint64_t first, std::uint64_t count) const
	{
		for (std::uint64_t i = first; i < first + count; ++i) {
			Key key = key_of(fresh_base + i);
			if (!store.remove(key))
				return false;
		}
		return true;
	}

	template <class Store>
	void finish(Store &, std::uint64_t, std::uint64_t) const
	{}
};

// Versions above any that an earlier run wrote: the clock's seconds,
// shifted past the calls one run makes.
inline std::uint64_t unused_versions()
{
	auto now = std::chrono::system_clock::now().time_since_epoch();
	return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count()) << 24;
}

// Each call writes a version the record has never held, in this run or
// an earlier one on the same file (first_version from unused_versions):
// SQLite writes nothing for a record replaced by the same bytes.
struct Replace : Untouched {
	StoreShape shape;
	std::uint64_t first_version;

	template <class Store>
	bool run(Store &store, std::uint64_t first, std::uint64_t count) const
	{
		RecordData data(shape.data_bytes);
		for (std::uint64_t i = first; i < first + count; ++i) {
			Key key = key_of(present_record(shape, i, 2));
			store.replace(key, data.version(first_version + i));
		}
		return true;
	}
};
