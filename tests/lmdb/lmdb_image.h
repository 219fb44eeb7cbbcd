// SPDX-License-Identifier: MIT
// The bytes of an LMDB data file, read and changed page by page and field
// by field, so that a test can craft a damaged file out of a real
// database.  The layout is LMDB 0.9's on a 64-bit machine, read here
// apart from the library's own reading of it:
// - every page begins with its number (8 bytes), 2 unused bytes, its
//   flags (branch 0x01, leaf 0x02, overflow 0x04, meta 0x08), then the
//   lower and upper ends of its free space (2 bytes each), or for the
//   first page of an overflow run the run's length (4 bytes); a page of
//   nodes then has one 2-byte offset for each node;
// - a node has its data size (or in a branch the child's page number,
//   6 bytes), its flags (0x01: the data lies in an overflow run, whose
//   first page number the node holds), the key's size, the key, the data;
// - pages 0 and 1 are meta pages: at 16 the magic, at 40 and 88 the free
//   pages' and the records' database (page size or 0, flags, depth,
//   branch, leaf and overflow pages, entries, root), at 136 the last page,
//   at 144 the transaction.  The free pages' database maps a
//   transaction's number to a list of pages: a count, then the pages.
// A field out of the file reads as 0 and is not written, so that a test
// may follow pointers it changed itself.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

class LmdbImage {
public:
	static constexpr uint16_t branch = 0x01, leaf = 0x02, overflow = 0x04, meta = 0x08;
	static constexpr uint16_t big_data = 0x01;
	static constexpr uint64_t no_page = ~uint64_t{0};
	// Where a meta page's fields lie.
	static constexpr size_t free_db_at = 40, main_db_at = 88, last_page_at = 136, txnid_at = 144;
	// Within a database's 48 bytes.
	static constexpr size_t db_flags_at = 4, db_depth_at = 6, db_branch_at = 8, db_leaf_at = 16,
				db_overflow_at = 24, db_entries_at = 32, db_root_at = 40;

	explicit LmdbImage(std::string bytes) : bytes_(std::move(bytes)), page_size_(u32(40)) {}

	const std::string &bytes() const { return bytes_; }
	std::string &bytes() { return bytes_; }
	size_t page_size() const { return page_size_; }
	uint64_t pages() const { return bytes_.size() / page_size_; }
	size_t page_at(uint64_t pgno) const { return static_cast<size_t>(pgno) * page_size_; }

	uint16_t u16(size_t at) const { return get<uint16_t>(at); }
	uint32_t u32(size_t at) const { return get<uint32_t>(at); }
	uint64_t u64(size_t at) const { return get<uint64_t>(at); }
	void set_u16(size_t at, uint16_t v) { put(at, v); }
	void set_u32(size_t at, uint32_t v) { put(at, v); }
	void set_u64(size_t at, uint64_t v) { put(at, v); }

	// The meta page LMDB reads: the one of the larger transaction.
	int current_meta() const { return u64(page_at(1) + txnid_at) > u64(txnid_at) ? 1 : 0; }
	size_t meta_field(int meta_page, size_t at) const { return page_at(static_cast<uint64_t>(meta_page)) + at; }
	size_t db_field(int meta_page, bool free_db, size_t at) const
	{
		return meta_field(meta_page, (free_db ? free_db_at : main_db_at) + at);
	}
	uint64_t root(bool free_db) const { return u64(db_field(current_meta(), free_db, db_root_at)); }
	uint64_t last_page() const { return u64(meta_field(current_meta(), last_page_at)); }

	uint16_t flags(uint64_t pgno) const { return u16(page_at(pgno) + 10); }
	uint16_t lower(uint64_t pgno) const { return u16(page_at(pgno) + 12); }
	uint16_t upper(uint64_t pgno) const { return u16(page_at(pgno) + 14); }
	uint32_t run_pages(uint64_t pgno) const { return u32(page_at(pgno) + 12); }
	size_t nodes(uint64_t pgno) const { return (lower(pgno) - 16u) / 2; }
	// Where node i of the page lies in the file, and its fields.
	size_t node(uint64_t pgno, size_t i) const { return page_at(pgno) + u16(page_at(pgno) + 16 + 2 * i); }
	size_t pointer_at(uint64_t pgno, size_t i) const { return page_at(pgno) + 16 + 2 * i; }
	uint64_t child(uint64_t pgno, size_t i) const
	{
		size_t at = node(pgno, i);
		return u16(at) | uint64_t{u16(at + 2)} << 16 | uint64_t{u16(at + 4)} << 32;
	}
	void set_child(uint64_t pgno, size_t i, uint64_t child)
	{
		size_t at = node(pgno, i);
		set_u16(at, static_cast<uint16_t>(child));
		set_u16(at + 2, static_cast<uint16_t>(child >> 16));
		set_u16(at + 4, static_cast<uint16_t>(child >> 32));
	}
	uint32_t data_size(size_t node_at) const { return u16(node_at) | uint32_t{u16(node_at + 2)} << 16; }
	uint16_t node_flags(size_t node_at) const { return u16(node_at + 4); }
	uint16_t key_size(size_t node_at) const { return u16(node_at + 6); }
	size_t data_at(size_t node_at) const { return node_at + 8 + key_size(node_at); }

	// The pages of one tree, level by level from the root.
	std::vector<std::vector<uint64_t>> levels(bool free_db) const
	{
		std::vector<std::vector<uint64_t>> out;
		if (root(free_db) == no_page)
			return out;
		out.push_back({root(free_db)});
		while ((flags(out.back().front()) & branch) != 0) {
			std::vector<uint64_t> next;
			for (uint64_t page : out.back())
				for (size_t i = 0; i < nodes(page); i++)
					next.push_back(child(page, i));
			out.push_back(next);
		}
		return out;
	}

	// The nodes of a tree's leaves that keep their data in an overflow
	// run, as offsets in the file.
	std::vector<size_t> big_nodes(bool free_db) const
	{
		std::vector<size_t> out;
		std::vector<std::vector<uint64_t>> tree = levels(free_db);
		if (!tree.empty())
			for (uint64_t page : tree.back())
				for (size_t i = 0; i < nodes(page); i++)
					if ((node_flags(node(page, i)) & big_data) != 0)
						out.push_back(node(page, i));
		return out;
	}

	// A list of free pages: its transaction, where that lies, where its
	// count lies, then its pages.
	struct FreeList {
		uint64_t txnid;
		size_t key_at, count_at;
	};
	std::vector<FreeList> free_lists() const
	{
		std::vector<FreeList> out;
		std::vector<std::vector<uint64_t>> tree = levels(true);
		if (tree.empty())
			return out;
		for (uint64_t page : tree.back())
			for (size_t i = 0; i < nodes(page); i++) {
				size_t at = node(page, i);
				size_t list = data_at(at);
				if ((node_flags(at) & big_data) != 0)
					list = page_at(u64(list)) + 16;
				out.push_back({u64(at + 8), at + 8, list});
			}
		return out;
	}

private:
	template <class T>
	T get(size_t at) const
	{
		T v{};
		if (at <= bytes_.size() && sizeof v <= bytes_.size() - at)
			std::memcpy(&v, bytes_.data() + at, sizeof v);
		return v;
	}
	template <class T>
	void put(size_t at, T v)
	{
		if (at <= bytes_.size() && sizeof v <= bytes_.size() - at)
			std::memcpy(bytes_.data() + at, &v, sizeof v);
	}

	std::string bytes_;
	size_t page_size_;
};
