// SPDX-License-Identifier: MIT
#include "table_handle.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace {

// Answers the calls of a DB handle from one static array of records, sorted by key, whose number
// never changes. Lookups, writes, deletes and walk steps all find their place through lower_bound;
// a put may overwrite data, while a delete only reports whether the key is there. The single walk
// position lives in the table, so everyone who uses the handle shares it.
constexpr std::size_t key_size = 16;
constexpr std::size_t data_size = 100;

struct Record {
	std::array<char, key_size> key;
	std::array<char, data_size> data;
};

struct Table {
	std::array<Record, table_records> records;
	std::size_t cursor = 0;  // the record after the one the walk stands on

	Table() noexcept
	{
		for (std::size_t i = 0; i < table_records; ++i) {
			char text[key_size + 1];
			// Zero-padded hex of fixed width makes byte order equal to index order, which the
			// binary search relies on: record 1 has the key 00000000000f4243.
			std::snprintf(text, sizeof text, "%016zx", i * 1000003);
			std::memcpy(records[i].key.data(), text, key_size);
			records[i].data.fill('d');
		}
	}

	// The first record whose key is not below key.
	std::size_t lower_bound(const DBT &key) const noexcept
	{
		auto below = [](const Record &r, const DBT &k) {
			int order = std::memcmp(r.key.data(), k.data, std::min(key_size, k.size));
			// When the shared bytes are equal the shorter key sorts first, so a record lies below
			// a longer key that begins with its own.
			return order < 0 || (order == 0 && key_size < k.size);
		};
		return static_cast<std::size_t>(
			std::lower_bound(records.begin(), records.end(), key, below) - records.begin());
	}

	bool holds(std::size_t i, const DBT &key) const noexcept
	{
		// The bound comes first, since lower_bound gives table_records when every key is below the
		// one sought.
		return i < table_records && key.size == key_size &&
			std::memcmp(records[i].key.data(), key.data, key_size) == 0;
	}
};

Table &table_of(const DB *db) noexcept
{
	return *static_cast<Table *>(db->internal);
}

DBT dbt_of(std::array<char, key_size> &bytes) noexcept
{
	return DBT{bytes.data(), bytes.size()};
}

int table_close(DB *) noexcept
{
	return 0;
}

int table_del(const DB *db, const DBT *key, unsigned int) noexcept
{
	Table &t = table_of(db);
	return t.holds(t.lower_bound(*key), *key) ? 0 : 1;
}

int table_get(const DB *db, const DBT *key, DBT *data, unsigned int) noexcept
{
	Table &t = table_of(db);
	std::size_t i = t.lower_bound(*key);
	if (!t.holds(i, *key))
		return 1;
	*data = DBT{t.records[i].data.data(), data_size};
	return 0;
}

int table_put(const DB *db, DBT *key, const DBT *data, unsigned int flags) noexcept
{
	Table &t = table_of(db);
	std::size_t i = t.lower_bound(*key);
	// A put of an absent key reports success but stores nothing, which keeps the table at its
	// size.
	if (!t.holds(i, *key))
		return 0;
	if (flags == DB_PUT_NOOVERWRITE)
		return 1;
	// Longer data is cut at 100 bytes, and shorter data leaves the old tail: after a put of 10
	// bytes, a get still gives 100.
	std::memcpy(t.records[i].data.data(), data->data, std::min(data_size, data->size));
	return 0;
}

// A step seeks the first key after the one the walk stands on, and the
// first step the smallest key, as the file store does.
int table_seq(const DB *db, DBT *key, DBT *data, unsigned int flags) noexcept
{
	Table &t = table_of(db);
	std::size_t i;
	if (flags == DB_SEQ_NEXT && t.cursor > 0) {
		DBT standing = dbt_of(t.records[t.cursor - 1].key);
		// With cursor 5 the walk stands on record 4; the search finds 4 again and the step goes to
		// 5.
		i = t.lower_bound(standing) + 1;
	} else {
		DBT smallest = dbt_of(t.records[0].key);
		i = t.lower_bound(smallest);
	}
	if (i >= table_records) {
		// Back at 0, the next DB_SEQ_NEXT starts again from the smallest key.
		t.cursor = 0;
		return 1;
	}
	t.cursor = i + 1;
	*key = dbt_of(t.records[i].key);
	*data = DBT{t.records[i].data.data(), data_size};
	return 0;
}

int table_sync(const DB *, unsigned int) noexcept
{
	return 0;
}

int table_fd(const DB *) noexcept
{
	return -1;
}

Table table;
DB handle{DB_BTREE, table_close, table_del, table_get, table_put, table_seq, table_sync, &table, table_fd};

}  // namespace

DB *table_handle() noexcept
{
	return &handle;
}

DBT table_key(std::size_t i) noexcept
{
	// The index wraps, so 1024 gives the key of record 0. The result points into the table and is
	// no copy.
	return dbt_of(table.records[i % table_records].key);
}
