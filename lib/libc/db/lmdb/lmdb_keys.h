// SPDX-License-Identifier: MIT
// How record keys of any length, the empty one included, live in an LMDB
// database whose keys hold 1 to max_key bytes, in the same byte order.
//
// The keys form a tree of chunks.  A level is a prefix of LMDB keys: the
// root level is the byte 0x01, the level of node n the byte 0x02 and n in
// 8 bytes, big-endian.  Within a level, with chunk = max_key - 10:
// - a terminal entry, level + t with t of 0 to chunk bytes, holds the data
//   of the record whose key is the chunks above it followed by t;
// - an interior entry, level + b + 0xff with b of exactly chunk bytes,
//   holds the 8-byte number of the node whose level holds the keys that
//   continue b.
// A key of up to chunk bytes is the root's terminal entry 0x01 + key.
// Terminal entries are at most chunk bytes past their level, interior
// ones chunk + 1: no two coincide, and LMDB's byte order of a level's
// entries is the order of the keys they hold, a terminal t before the
// keys below an interior b that t is a prefix of.  A walk is a walk of
// the tree in that order.
//
// Invariants: every interior entry names a node whose level holds at
// least one entry; node numbers are below the next number the meta
// entries keep; the meta entries count the interior entries.  The meta
// entries are 0x00 + "ndbm" (the mark of this library's databases) and
// 0x00 + "nodes" (the next node number and the count of interior entries,
// 8 bytes each, big-endian; missing while no key has been long).
#pragma once

#include <lmdb.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The mark a database of this library carries, and its format.
extern const std::string_view mark_key;
extern const std::string_view mark_value;
// The first byte of every LMDB key of the root level.
constexpr char root_tag = 0x01;
// The chunk of a database whose LMDB keys hold up to max_key bytes.
constexpr size_t chunk_of(size_t max_key) noexcept
{
	return max_key - 10;
}

class KeyTree {
public:
	KeyTree(MDB_dbi dbi, size_t max_key) noexcept : dbi_(dbi), chunk_(chunk_of(max_key)) {}

	// Each returns an LMDB result code; they may throw std::bad_alloc.
	// get: 0 with data, or MDB_NOTFOUND.
	int get(MDB_txn *txn, std::string_view key, MDB_val &data) const;
	// put: 0, or MDB_KEYEXIST when insert_only found a record.
	int put(MDB_txn *txn, std::string_view key, std::string_view data, bool insert_only) const;
	// del: 0, or MDB_NOTFOUND.
	int del(MDB_txn *txn, std::string_view key) const;
	// How many interior entries the tree has.
	int interior_count(MDB_txn *txn, uint64_t &count) const;
	// Empties the database and marks it as this library's.
	int clear(MDB_txn *txn) const;

	size_t chunk() const noexcept { return chunk_; }
	MDB_dbi dbi() const noexcept { return dbi_; }

private:
	friend class TreeCursor;
	struct Path;
	int find(MDB_txn *txn, std::string_view key, bool create, Path &path) const;
	int new_node(MDB_txn *txn, uint64_t &node) const;
	int count_interiors(MDB_txn *txn, int64_t delta) const;

	MDB_dbi dbi_;
	size_t chunk_;
};

// A position among the records, in the order of their keys.
class TreeCursor {
public:
	TreeCursor(const KeyTree &tree, MDB_txn *txn);
	~TreeCursor();
	TreeCursor(const TreeCursor &) = delete;
	TreeCursor &operator=(const TreeCursor &) = delete;

	int status() const noexcept { return rc_; }
	// Moves to the first record whose key is not below key: 0, or
	// MDB_NOTFOUND past the last.
	int seek(std::string_view key);
	// Moves to the record after the current one.  A step from one key of
	// the root to the next, the most common, is one step of LMDB's cursor.
	int next()
	{
		if (rc_ != 0)
			return rc_;
		MDB_val k, d;
		int rc = mdb_cursor_get(cursor_, &k, &d, MDB_NEXT);
		if (rc != 0 || levels_.size() != 1 || !is_root_terminal(k))
			return settle(rc, k, d);
		fetch_page_of(k.mv_data);
		key_view_ = std::string_view(static_cast<const char *>(k.mv_data) + 1, k.mv_size - 1);
		data_view_ = std::string_view(static_cast<const char *>(d.mv_data), d.mv_size);
		return 0;
	}
	// The record the cursor stands on, after 0 from seek or next, valid
	// until the cursor moves: in the map, or, for a key longer than a
	// chunk, in the cursor's own buffer.
	std::string_view key() const noexcept { return key_view_; }
	std::string_view data() const noexcept { return data_view_; }
	// Gives up LMDB's cursor without closing it: in a child of fork(),
	// where nothing of LMDB's may be touched.
	MDB_cursor *abandon() noexcept
	{
		MDB_cursor *cursor = cursor_;
		cursor_ = nullptr;
		return cursor;
	}

private:
	struct Level {
		std::string prefix;    // of the level's LMDB keys
		std::string interior;  // the interior entry that names it; empty for the root
	};
	int settle(int rc, MDB_val k, MDB_val d);
	// The first step onto a page asks the processor to fetch all of it.
	// LMDB lays a page's entries out from its end down and reads each one
	// only when it steps onto it; in LMDB's own tight loop the processor
	// runs ahead into the next steps and overlaps their waits for memory,
	// but this library's work between two steps keeps it from reaching
	// that far, so each step would wait for its entry in turn.  A hint
	// alone: an address outside the map (a group's own pages) costs a
	// wasted fetch, never a fault.
	void fetch_page_of(const void *entry) noexcept
	{
		uintptr_t page = reinterpret_cast<uintptr_t>(entry) & ~(page_bytes_ - 1);
		if (page_bytes_ == 0 || page == fetched_page_)
			return;
		fetched_page_ = page;
		for (uintptr_t at = page; at < page + page_bytes_; at += cache_line_bytes)
			__builtin_prefetch(reinterpret_cast<const void *>(at));
	}
	static constexpr uintptr_t cache_line_bytes = 64;

	int descend(const MDB_val &interior, const MDB_val &child);
	bool in_level(const MDB_val &k) const noexcept;
	bool is_interior(const MDB_val &k) const noexcept;
	bool is_root_terminal(const MDB_val &k) const noexcept
	{
		return k.mv_size != 0 && k.mv_size <= tree_.chunk_ + 1 &&
			*static_cast<const char *>(k.mv_data) == root_tag;
	}

	const KeyTree &tree_;
	MDB_cursor *cursor_ = nullptr;
	int rc_;
	std::vector<Level> levels_;
	// The record's key: the chunks of the levels, then its own bytes; at
	// the root, LMDB's key but for its first byte.
	std::string key_;
	std::string_view key_view_;
	std::string_view data_view_;
	uintptr_t page_bytes_ = 0;  // of LMDB's pages, a power of two; 0: unknown
	uintptr_t fetched_page_ = 0;
};
