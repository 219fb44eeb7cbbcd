// SPDX-License-Identifier: MIT
// Salvage of a file database: every record that can still be read, read
// from the b-trees of its committed pages (file_pages.h) past any damage,
// with nothing written and no lock taken.
//
// The layout (file_layout.h) in SQLite's format: the records table is a
// WITHOUT ROWID table, an index b-tree whose cells, in interior pages
// and leaves alike, each hold one row in the record format: the key, a
// blob, and the data, a blob or the integer id of a large_data row.
// large_data is a table b-tree keyed by that id, each row a null and the
// data.  A payload longer than its page keeps goes on in a chain of
// overflow pages.  sqlite_schema, the table b-tree of page 1, names the
// root pages.
//
// The walk: the records tree in key order from its root (page 2, where a
// new file has it, when page 1 is damaged).  Each page is read once; a
// page that cannot be read or is no index b-tree page is skipped with
// what it holds and counted; a cell that cannot be read, a key out of
// order, or a record whose overflow chain or large_data row cannot be
// read, is skipped and counted.  Every key handed on is above the last
// one and below the bounds the interior pages above it set, so the
// records come out in key order, each once.
//
// The file's own: a schema that names any table, index, view or trigger
// but this library's is another program's file (EINVAL), as an open
// finds it: an index of another program's holds rows in the records'
// format (an index on records(data) holds each record's data and key),
// and none of its rows is a record.
//
// The scan: an index b-tree page that the walk did not reach and that is
// not on the free list holds rows that damage above it cut off from the
// tree; they are handed on after the walk, in key order among
// themselves.  That holds only where sqlite_schema was read whole and
// names this library's tables alone, so that the records tree is the
// file's only index b-tree: otherwise there is no scan.  Free pages hold
// rows that were deleted: without a free list that reads whole and
// agrees with the header, there is no scan either.  A large_data row
// that the descent from its root cannot reach is looked up the same way,
// among the table leaves that are neither free nor sqlite_schema's.
//
// Failure state: a salvage fails only for a file that is no database of
// this library, one that cannot be opened, a lack of memory, or a record
// callback that stops it (ECANCELED); what it read until then is in the
// report.
#include "file_salvage.h"

#include "../kit/engine_kit.h"
#include "file_layout.h"
#include "file_pages.h"

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

// B-tree page types.
constexpr unsigned char index_interior = 2, table_interior = 5, index_leaf = 10, table_leaf = 13;
constexpr size_t file_header_bytes = 100;
// Deeper than a b-tree of any file: a walk this deep follows a loop.
constexpr int most_depth = 64;
// SQLite's most bytes in one row.
constexpr uint64_t most_payload = 0x7fffffff;

uint32_t big_endian_32(const char *p) noexcept
{
	auto b = reinterpret_cast<const unsigned char *>(p);
	return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

uint32_t big_endian_16(const char *p) noexcept
{
	auto b = reinterpret_cast<const unsigned char *>(p);
	return uint32_t{b[0]} << 8 | b[1];
}

// The varint at bytes[at], SQLite's: up to nine bytes, big-endian, seven
// bits each but the ninth's eight.  Moves at past it; false past the end.
bool read_varint(std::string_view bytes, size_t &at, uint64_t &value) noexcept
{
	value = 0;
	for (int i = 0; i < 9; i++) {
		if (at >= bytes.size())
			return false;
		auto byte = static_cast<unsigned char>(bytes[at++]);
		if (i == 8) {
			value = value << 8 | byte;
			return true;
		}
		value = value << 7 | (byte & 0x7f);
		if ((byte & 0x80) == 0)
			return true;
	}
	return true;
}

// A column of a record: its serial type and its bytes.
struct Column {
	uint64_t type;
	std::string_view bytes;

	bool is_blob() const noexcept { return type >= 12 && type % 2 == 0; }
	bool is_text() const noexcept { return type >= 13 && type % 2 == 1; }
	bool is_integer() const noexcept { return (type >= 1 && type <= 6) || type == 8 || type == 9; }
	int64_t integer() const noexcept
	{
		if (type == 8 || type == 9)
			return type == 9;
		uint64_t value = static_cast<unsigned char>(bytes[0]) >= 0x80 ? ~uint64_t{0} : 0;
		for (char byte : bytes)
			value = value << 8 | static_cast<unsigned char>(byte);
		return static_cast<int64_t>(value);
	}
};

// The bytes of a column of serial type type, or false for a type no
// record holds.
bool column_size(uint64_t type, uint64_t &size) noexcept
{
	static const uint8_t sizes[] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0};
	if (type == 10 || type == 11)
		return false;
	size = type < 10 ? sizes[type] : (type - 12 - type % 2) / 2;
	return true;
}

// The columns of a record: false when record is not one.
bool columns_of(std::string_view record, std::vector<Column> &columns)
{
	columns.clear();
	size_t at = 0;
	uint64_t header_size = 0;
	if (!read_varint(record, at, header_size) || header_size > record.size() || header_size < at)
		return false;
	std::string_view header = record.substr(0, header_size);
	uint64_t body = header_size;
	while (at < header.size()) {
		uint64_t type = 0, size = 0;
		if (!read_varint(header, at, type) || !column_size(type, size) || size > record.size() - body)
			return false;
		columns.push_back(Column{type, record.substr(body, size)});
		body += size;
	}
	return body == record.size();
}

// How many bytes of a payload of size bytes its cell keeps on its page,
// by the format's rule for table leaves or for index pages.
uint64_t local_bytes(uint64_t size, uint32_t usable, bool in_table_leaf) noexcept
{
	uint64_t most = in_table_leaf ? usable - 35 : (usable - 12) * 64 / 255 - 23;
	if (size <= most)
		return size;
	uint64_t least = (usable - 12) * 32 / 255 - 23;
	uint64_t local = least + (size - least) % (usable - 4);
	return local <= most ? local : least;
}

// A b-tree page, its header read and checked.
struct BtreePage {
	std::string bytes;
	unsigned char type = 0;
	uint32_t cells = 0;
	uint32_t right_child = 0;  // of an interior page
	size_t pointers = 0;       // the offset of the cell pointer array

	bool interior() const noexcept { return type == index_interior || type == table_interior; }
};

// Where a cell is: its page and its offset there.
struct CellPlace {
	uint32_t page;
	size_t offset;
};

// Thrown out of the walk when the record callback asks it to stop.
struct Stopped {};

// Bits of page numbers.
using PageSet = std::vector<bool>;

class Salvager {
public:
	Salvager(db_salvage_record_fn record, void *context, db_salvage_report &report)
	    : record_(record), context_(context), report_(report)
	{}

	int run(const char *path);

private:
	bool in_range(uint32_t page) const noexcept { return page >= 2 && page <= pages_.page_count(); }
	void lose_page(uint32_t page);
	bool read_btree_page(uint32_t number, BtreePage &page, bool index);
	size_t cell_offset(const BtreePage &page, uint32_t i) const noexcept;
	bool read_payload(const BtreePage &page, size_t at, uint64_t *rowid, std::string &payload, PageSet &claimed);
	bool read_overflow(uint32_t first, uint64_t remaining, std::string &payload, PageSet &claimed);
	bool key_of_row(std::string_view payload, std::string_view &key);

	bool read_schema(uint32_t number, int depth);
	bool take_schema_row(std::string_view payload);
	bool read_free_list();
	void walk_records(uint32_t number, const std::string *upper, int depth);
	bool hand_on(std::string_view payload, const std::string *upper, bool in_tree);
	bool large_data(int64_t id, std::string &data);
	bool large_data_by_scan(int64_t id, std::string &data);
	bool large_row(const BtreePage &page, size_t offset, int64_t id, std::string &data, bool *found);
	void scan_for_cut_off_rows();
	bool is_pointer_map(uint32_t page) const noexcept;

	db_salvage_record_fn record_;
	void *context_;
	db_salvage_report &report_;
	CommittedPages pages_;
	uint32_t records_root_ = 0, large_root_ = 0;
	// The schema names something of another program's (foreign_), or was
	// read whole and names this library's tables alone (schema_ours_):
	// then the records tree is the file's one index b-tree, and large_data
	// its one table b-tree but sqlite_schema.
	bool foreign_ = false, schema_ours_ = false;
	bool free_list_read_ = false;
	PageSet tree_, free_, overflow_, schema_;
	std::set<uint32_t> lost_;  // beyond the file's end too
	std::string last_key_;
	bool handed_on_ = false;       // last_key_ holds a key
	std::vector<Column> columns_;  // of the row last read by key_of_row or read_schema
	// The table leaves' large_data rows, by id, once a descent failed;
	// ids found twice are in ambiguous_.
	bool large_scanned_ = false;
	std::map<int64_t, CellPlace> large_rows_;
	std::set<int64_t> ambiguous_;
};

void Salvager::lose_page(uint32_t page)
{
	if (lost_.insert(page).second)
		report_.pages_unreadable++;
}

// Reads page number into page and checks its header; false when it
// cannot be read or is not a b-tree page of the kind asked for.
bool Salvager::read_btree_page(uint32_t number, BtreePage &page, bool index)
{
	if (!pages_.read(number, page.bytes))
		return false;
	size_t header = number == 1 ? file_header_bytes : 0;
	const char *bytes = page.bytes.data() + header;
	page.type = static_cast<unsigned char>(bytes[0]);
	bool wanted = index ? page.type == index_interior || page.type == index_leaf
			    : page.type == table_interior || page.type == table_leaf;
	if (!wanted)
		return false;
	page.cells = big_endian_16(bytes + 3);
	page.pointers = header + (page.interior() ? 12 : 8);
	page.right_child = page.interior() ? big_endian_32(bytes + 8) : 0;
	return page.pointers + 2 * size_t{page.cells} <= pages_.usable_size();
}

// The offset of cell i of page, or 0 when it points out of the page's
// cell content area.
size_t Salvager::cell_offset(const BtreePage &page, uint32_t i) const noexcept
{
	size_t offset = big_endian_16(page.bytes.data() + page.pointers + 2 * size_t{i});
	bool inside = offset >= page.pointers + 2 * size_t{page.cells} && offset + 4 <= pages_.usable_size();
	return inside ? offset : 0;
}

// The payload of the cell whose payload size starts at at, with what its
// overflow chain holds, and for a table leaf its rowid.  A chain's pages
// are claimed, in claimed, by the one payload read from them: a page
// claimed before is damage, so that no chain loops and every pass reads
// each page once at most.  False when the cell or its chain is damaged.
bool Salvager::read_payload(const BtreePage &page, size_t at, uint64_t *rowid, std::string &payload, PageSet &claimed)
{
	std::string_view bytes(page.bytes.data(), pages_.usable_size());
	uint64_t size = 0;
	if (!read_varint(bytes, at, size) || size > most_payload)
		return false;
	if (page.type == table_leaf && !read_varint(bytes, at, *rowid))
		return false;
	uint64_t local = local_bytes(size, pages_.usable_size(), page.type == table_leaf);
	if (local > bytes.size() - std::min(at, bytes.size()))
		return false;
	payload.assign(bytes.substr(at, local));
	if (local == size)
		return true;
	at += local;
	if (at + 4 > bytes.size())
		return false;
	return read_overflow(big_endian_32(bytes.data() + at), size - local, payload, claimed);
}

// Appends remaining bytes of a chain of overflow pages from first: each
// page the next one's number, then its bytes; the last one's next is 0.
bool Salvager::read_overflow(uint32_t first, uint64_t remaining, std::string &payload, PageSet &claimed)
{
	uint32_t per_page = pages_.usable_size() - 4;
	std::string bytes;
	for (uint32_t page = first; remaining > 0;) {
		if (!in_range(page) || claimed[page])
			return false;
		if (!pages_.read(page, bytes)) {
			lose_page(page);
			return false;
		}
		claimed[page] = true;
		uint32_t next = big_endian_32(bytes.data());
		uint64_t take = std::min<uint64_t>(remaining, per_page);
		payload.append(bytes, 4, take);
		remaining -= take;
		// A chain that ends before its payload does, or goes on past it.
		if ((remaining == 0) != (next == 0)) {
			lose_page(page);
			return false;
		}
		page = next;
	}
	return true;
}

// The key of a row of the records table; false when payload is none.
bool Salvager::key_of_row(std::string_view payload, std::string_view &key)
{
	if (!columns_of(payload, columns_) || columns_.size() != 2 || !columns_[0].is_blob() ||
		!(columns_[1].is_blob() || columns_[1].is_integer()))
		return false;
	key = columns_[0].bytes;
	return true;
}

// Reads the sqlite_schema rows of the table tree below number, taking
// the roots of this library's tables.  False when a page of it cannot be
// read.
bool Salvager::read_schema(uint32_t number, int depth)
{
	if (number == 0 || number > pages_.page_count() || schema_[number] || depth > most_depth)
		return false;
	schema_[number] = true;
	BtreePage page;
	if (!read_btree_page(number, page, false)) {
		lose_page(number);
		return false;
	}
	bool whole = true;
	std::string payload;
	for (uint32_t i = 0; i < page.cells; i++) {
		size_t offset = cell_offset(page, i);
		if (offset == 0) {
			whole = false;
			continue;
		}
		if (page.interior()) {
			whole = read_schema(big_endian_32(page.bytes.data() + offset), depth + 1) && whole;
			continue;
		}
		uint64_t rowid = 0;
		if (!read_payload(page, offset, &rowid, payload, overflow_) || !take_schema_row(payload))
			whole = false;
	}
	if (page.interior())
		whole = read_schema(page.right_child, depth + 1) && whole;
	return whole;
}

// Takes the roots of this library's tables from an sqlite_schema row
// (type, name, tbl_name, rootpage, sql); any other table, index, view or
// trigger makes the file someone else's.  False when payload is no such
// row.
bool Salvager::take_schema_row(std::string_view payload)
{
	if (!columns_of(payload, columns_) || columns_.size() != 5 || !columns_[0].is_text() ||
		!columns_[1].is_text() || !columns_[3].is_integer() ||
		!(columns_[4].is_text() || columns_[4].type == 0))
		return false;
	std::string_view type = columns_[0].bytes, name = columns_[1].bytes, sql = columns_[4].bytes;
	if (type != "table" && type != "index" && type != "view" && type != "trigger")
		return false;
	auto root = static_cast<uint32_t>(columns_[3].integer());
	bool text = columns_[4].is_text();
	if (type == "table" && name == "records" && text && sql == records_table_sql)
		records_root_ = root;
	else if (type == "table" && name == "large_data" && text && sql == large_data_table_sql)
		large_root_ = root;
	else
		foreign_ = true;
	return true;
}

// Marks the pages of the free list, the trunk pages and the leaves they
// name; false when it cannot be read whole, or holds other than the
// header's count of pages.
bool Salvager::read_free_list()
{
	const char *header = reinterpret_cast<const char *>(pages_.header());
	uint32_t trunk = big_endian_32(header + 32), listed = big_endian_32(header + 36);
	uint32_t most_leaves = pages_.usable_size() / 4 - 2;
	uint64_t counted = 0;
	std::string bytes;
	auto mark = [&](uint32_t page) {
		if (!in_range(page) || free_[page])
			return false;
		free_[page] = true;
		counted++;
		return true;
	};
	while (trunk != 0) {
		if (!mark(trunk))
			return false;
		if (!pages_.read(trunk, bytes) || big_endian_32(bytes.data() + 4) > most_leaves) {
			lose_page(trunk);
			return false;
		}
		for (uint32_t i = 0; i < big_endian_32(bytes.data() + 4); i++)
			if (!mark(big_endian_32(bytes.data() + 8 + 4 * size_t{i})))
				return false;
		trunk = big_endian_32(bytes.data());
	}
	return counted == listed;
}

// Walks the records tree below number in key order, handing on its rows
// below upper (none when null).
void Salvager::walk_records(uint32_t number, const std::string *upper, int depth)
{
	if (!in_range(number)) {
		lose_page(number);
		return;
	}
	if (tree_[number] || depth > most_depth)
		return;  // reached twice: the second reference is damage, and the page it lost is scanned for
	tree_[number] = true;
	BtreePage page;
	if (!read_btree_page(number, page, true)) {
		lose_page(number);
		return;
	}
	std::string payload, key;
	for (uint32_t i = 0; i < page.cells; i++) {
		size_t offset = cell_offset(page, i);
		if (offset == 0) {
			report_.records_unreadable++;
			continue;
		}
		size_t at = page.interior() ? offset + 4 : offset;
		bool readable = read_payload(page, at, nullptr, payload, overflow_);
		std::string_view row_key;
		bool bounded = readable && key_of_row(payload, row_key);
		if (page.interior()) {
			if (bounded)
				key.assign(row_key);
			walk_records(big_endian_32(page.bytes.data() + offset), bounded ? &key : upper, depth + 1);
		}
		if (!readable || !hand_on(payload, upper, true))
			report_.records_unreadable++;
	}
	if (page.interior())
		walk_records(page.right_child, upper, depth + 1);
}

// Hands on the row of the records table in payload: false when it cannot
// be read, or, from the tree, when its key is not above the last one
// handed on and below upper.
bool Salvager::hand_on(std::string_view payload, const std::string *upper, bool in_tree)
{
	std::string_view key;
	if (!key_of_row(payload, key))
		return false;
	if (in_tree && ((handed_on_ && key <= last_key_) || (upper != nullptr && key >= *upper)))
		return false;
	std::string large;
	std::string_view data = columns_[1].bytes;
	if (columns_[1].is_integer()) {
		int64_t id = columns_[1].integer();
		if (!large_data(id, large))
			return false;
		data = large;
	}
	DBT key_dbt{const_cast<char *>(key.data()), key.size()}, data_dbt{const_cast<char *>(data.data()), data.size()};
	if (in_tree) {
		last_key_.assign(key);
		handed_on_ = true;
	}
	report_.records++;
	if (record_(context_, &key_dbt, &data_dbt) != 0)
		throw Stopped{};
	return true;
}

// The data of large_data row id, found by descending its tree from the
// root, or among the table leaves where the descent cannot go on.
bool Salvager::large_data(int64_t id, std::string &data)
{
	if (large_root_ == 0)
		return false;
	BtreePage page;
	uint32_t number = large_root_;
	for (int depth = 0; depth <= most_depth; depth++) {
		if (!in_range(number) || !read_btree_page(number, page, false)) {
			lose_page(number);
			return large_data_by_scan(id, data);
		}
		if (page.type == table_leaf) {
			bool found = false;
			for (uint32_t i = 0; i < page.cells && !found; i++) {
				size_t offset = cell_offset(page, i);
				if (offset == 0 || !large_row(page, offset, id, data, &found))
					return large_data_by_scan(id, data);
			}
			return found;
		}
		uint32_t child = page.right_child;
		for (uint32_t i = 0; i < page.cells; i++) {
			size_t offset = cell_offset(page, i);
			size_t at = offset + 4;
			uint64_t key = 0;
			if (offset == 0 ||
				!read_varint(std::string_view(page.bytes.data(), pages_.usable_size()), at, key))
				return large_data_by_scan(id, data);
			if (id <= static_cast<int64_t>(key)) {
				child = big_endian_32(page.bytes.data() + offset);
				break;
			}
		}
		number = child;
	}
	return large_data_by_scan(id, data);
}

// Whether the row at offset of a large_data leaf is row id; its data
// into data when it is.  False when the cell cannot be read.
bool Salvager::large_row(const BtreePage &page, size_t offset, int64_t id, std::string &data, bool *found)
{
	uint64_t rowid = 0;
	std::string payload;
	size_t at = offset;
	if (!read_varint(std::string_view(page.bytes.data(), pages_.usable_size()), at, rowid))
		return false;
	if (!read_varint(std::string_view(page.bytes.data(), pages_.usable_size()), at, rowid))
		return false;
	*found = static_cast<int64_t>(rowid) == id;
	if (!*found)
		return true;
	std::vector<Column> columns;
	if (!read_payload(page, offset, &rowid, payload, overflow_) || !columns_of(payload, columns) ||
		columns.size() != 2 || columns[0].type != 0 || !columns[1].is_blob())
		return false;
	data.assign(columns[1].bytes);
	return true;
}

// Row id among every table leaf that is neither free nor sqlite_schema's,
// once: only where the free list was read whole.
bool Salvager::large_data_by_scan(int64_t id, std::string &data)
{
	if (!free_list_read_ || !schema_ours_)
		return false;
	if (!large_scanned_) {
		large_scanned_ = true;
		BtreePage page;
		for (uint32_t number = 2; number <= pages_.page_count(); number++) {
			if (free_[number] || schema_[number] || tree_[number] || is_pointer_map(number) ||
				!read_btree_page(number, page, false) || page.type != table_leaf)
				continue;
			for (uint32_t i = 0; i < page.cells; i++) {
				size_t offset = cell_offset(page, i), at = offset;
				uint64_t rowid = 0;
				std::string_view bytes(page.bytes.data(), pages_.usable_size());
				if (offset == 0 || !read_varint(bytes, at, rowid) || !read_varint(bytes, at, rowid))
					continue;
				auto key = static_cast<int64_t>(rowid);
				if (!large_rows_.emplace(key, CellPlace{number, offset}).second)
					ambiguous_.insert(key);
			}
		}
	}
	auto place = large_rows_.find(id);
	if (place == large_rows_.end() || ambiguous_.count(id) != 0)
		return false;
	BtreePage page;
	bool found = false;
	return read_btree_page(place->second.page, page, false) &&
		large_row(page, place->second.offset, id, data, &found) && found;
}

// Hands on, in key order among themselves, the rows of the index pages
// that the walk did not reach and that are not free; a key found twice
// among them is handed on neither time.
void Salvager::scan_for_cut_off_rows()
{
	std::map<std::string, CellPlace> rows;
	std::set<std::string> twice;
	PageSet harvested(overflow_.size(), false);  // the chains read for keys
	BtreePage page;
	std::string payload;
	for (uint32_t number = 2; number <= pages_.page_count(); number++) {
		if (tree_[number] || free_[number] || is_pointer_map(number) || !read_btree_page(number, page, true))
			continue;
		tree_[number] = true;
		for (uint32_t i = 0; i < page.cells; i++) {
			size_t offset = cell_offset(page, i);
			size_t at = page.interior() ? offset + 4 : offset;
			std::string_view key;
			if (offset == 0 || !read_payload(page, at, nullptr, payload, harvested) ||
				!key_of_row(payload, key)) {
				report_.records_unreadable++;
				continue;
			}
			if (!rows.emplace(std::string(key), CellPlace{number, at}).second)
				twice.insert(std::string(key));
		}
	}
	uint32_t read = 0;
	for (const auto &[key, place] : rows) {
		if (twice.count(key) != 0) {
			report_.records_unreadable++;
			continue;
		}
		if (place.page != read && !read_btree_page(place.page, page, true)) {
			report_.records_unreadable++;
			continue;
		}
		read = place.page;
		if (!read_payload(page, place.offset, nullptr, payload, overflow_) || !hand_on(payload, nullptr, false))
			report_.records_unreadable++;
	}
}

// A page of an auto-vacuumed file's pointer map, which no file of this
// library has: the first is page 2, then one for each usable_size / 5
// pages after it.
bool Salvager::is_pointer_map(uint32_t page) const noexcept
{
	const char *header = reinterpret_cast<const char *>(pages_.header());
	uint32_t span = pages_.usable_size() / 5 + 1;
	return big_endian_32(header + 52) != 0 && page >= 2 && (page - 2) % span == 0;
}

int Salvager::run(const char *path)
{
	if (int err = pages_.open(path))
		return err;
	report_.pages_unreadable += pages_.lost_frames();
	uint32_t count = pages_.page_count();
	if (count == 0)
		return 0;
	for (PageSet *set : {&tree_, &free_, &overflow_, &schema_})
		set->assign(size_t{count} + 1, false);
	const char *header = reinterpret_cast<const char *>(pages_.header());
	bool schema_whole = false;
	if (pages_.has_header()) {
		schema_whole = read_schema(1, 0);
		if (foreign_)
			return EINVAL;
		schema_ours_ = schema_whole;
		bool marked = big_endian_32(header + 68) == static_cast<uint32_t>(application_id);
		if (!marked && records_root_ == 0 && schema_whole)
			return big_endian_32(header + 68) == 0 && count == 1 ? 0 : EINVAL;
		free_list_read_ = read_free_list();
	} else {
		lose_page(1);
	}
	// Where sqlite_schema cannot say, the roots a new file has.
	BtreePage page;
	if (records_root_ == 0 && !schema_whole && read_btree_page(2, page, true))
		records_root_ = 2;
	if (large_root_ == 0 && !schema_whole && read_btree_page(3, page, false))
		large_root_ = 3;
	if (records_root_ != 0)
		walk_records(records_root_, nullptr, 0);
	if (free_list_read_ && schema_ours_)
		scan_for_cut_off_rows();
	return 0;
}

}  // namespace

int file_salvage(
	const char *path, db_salvage_record_fn record, void *context, struct db_salvage_report *report) noexcept
{
	int err;
	try {
		err = Salvager(record, context, *report).run(path);
	} catch (const Stopped &) {
		err = ECANCELED;
	} catch (...) {
		err = errno_of_exception();
	}
	if (err == 0)
		return 0;
	errno = err;
	return -1;
}
