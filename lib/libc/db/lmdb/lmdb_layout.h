// SPDX-License-Identifier: MIT
// LMDB's data file as it lies on disk, in the layout of LMDB 0.9 on a
// 64-bit machine, for the engine's own reading of it (lmdb_file.cpp,
// lmdb_verify.cpp), which LMDB never does: it trusts every byte.
//
// Every page begins with a header of 16 bytes: its own number (8), two
// bytes LMDB uses only in pages of fixed-size duplicates, its flags (2),
// then the lower and upper ends of its free space (2 each), or, in the
// first page of an overflow run, the run's length in pages (4).  A page
// of nodes (branch or leaf) then holds one 2-byte offset for each node,
// in key order, up to lower; the nodes lie from upper to the page's end.
// A node: the data's size in a leaf, or the child's page number in a
// branch (6 bytes, its last 2 in the flags' place); its flags (2; in a
// leaf, big_data_node says that the data lies in an overflow run whose
// first page's number the node holds); the key's size (2); the key; the
// data.  Nodes begin at even offsets and take an even number of bytes.
//
// Pages 0 and 1 are meta pages; transaction n writes page n % 2, so the
// one of the larger transaction number is current.  A meta page holds,
// past its header: magic and format version (4 each), the address of a
// fixed map (8) and the map's size (8), the free pages' database and the
// records' database (48 bytes each: the page size in the free pages'
// one, or 0; flags, depth, branch, leaf and overflow pages, entries,
// root), the last page allocated and the transaction's number.
#pragma once

#include "lmdb_env.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sys/types.h>

constexpr size_t page_header_bytes = 16;
constexpr size_t node_header_bytes = 8;
constexpr uint16_t branch_page = 0x01, leaf_page = 0x02, overflow_page = 0x04, meta_page = 0x08;
constexpr uint16_t big_data_node = 0x01;
constexpr uint64_t no_page = ~uint64_t{0};
constexpr uint32_t lmdb_magic = 0xBEEFC0DE;
constexpr uint32_t lmdb_format = 1;
// The bytes of a meta page that LMDB reads and writes.
constexpr size_t meta_bytes = meta_txnid_at + 8;

template <class T>
T field(const unsigned char *bytes, size_t at) noexcept
{
	T value;
	std::memcpy(&value, bytes + at, sizeof value);
	return value;
}

// One of a meta page's two databases.
struct LmdbTree {
	uint32_t pad;  // the page size, in the free pages' database
	uint16_t flags, depth;
	uint64_t branch_pages, leaf_pages, overflow_pages, entries, root;
};

struct LmdbMeta {
	uint64_t pgno;
	uint16_t page_flags;
	uint32_t magic, version;
	LmdbTree free, main;
	uint64_t last_page, txnid;
	uint32_t page_size() const noexcept { return free.pad; }
};

inline LmdbTree tree_at(const unsigned char *bytes) noexcept
{
	return LmdbTree{field<uint32_t>(bytes, 0), field<uint16_t>(bytes, 4), field<uint16_t>(bytes, 6),
		field<uint64_t>(bytes, 8), field<uint64_t>(bytes, 16), field<uint64_t>(bytes, 24),
		field<uint64_t>(bytes, 32), field<uint64_t>(bytes, 40)};
}

// The fields of a meta page's first meta_bytes bytes.
inline LmdbMeta meta_at(const unsigned char *page) noexcept
{
	return LmdbMeta{field<uint64_t>(page, 0), field<uint16_t>(page, 10), field<uint32_t>(page, 16),
		field<uint32_t>(page, 20), tree_at(page + 40), tree_at(page + 88), field<uint64_t>(page, 136),
		field<uint64_t>(page, meta_txnid_at)};
}

// Both meta pages of the file and its size, with what every open checks
// (lmdb_file.cpp): a page size LMDB makes, the same in both; roots and
// last pages that fit the file; no flags on the records' database.
// Returns 0, EINVAL for another kind of file (or another layout of the
// records), EIO for a damaged one.  current is the index of the meta
// page LMDB reads.
int read_metas(int fd, LmdbMeta (&metas)[2], int &current, uint64_t &file_bytes) noexcept;
