// SPDX-License-Identifier: MIT
// Damage that SQLite reads without noticing: a records b-tree whose keys
// are out of order, within a page or across pages, a row of a kind no
// writer of this library makes, a cell that claims more bytes than SQLite
// reads, and the file the file fuzzer found.  On each: a walk ends, every
// key it hands out above the one before, and fails with EIO where it
// meets the damage; a store returns 0 only when a fetch then finds what
// it stored, and otherwise fails with EIO; db_check says EIO.
#include "../support/database_pages.h"
#include "../test_support.h"

#include <ndbm/db.h>
#include <ndbm.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

// The records b-tree of a file of this library is its first table: page 2.
constexpr size_t records_root = 2;

void store_records(const std::string &name, int count, size_t data_bytes)
{
	DbmHandle db = open_dbm(name);
	ASSERT_NE(db, nullptr);
	for (int i = 0; i < count; i++) {
		char key[16];
		std::snprintf(key, sizeof key, "r%05d", i);
		ASSERT_EQ(dbm_store(db.get(), as_datum(key), as_datum(std::string(data_bytes, 'd')), DBM_INSERT), 0);
	}
}

void run_sql(const std::string &path, const char *sql)
{
	sqlite3 *conn = nullptr;
	ASSERT_EQ(sqlite3_open(path.c_str(), &conn), SQLITE_OK);
	EXPECT_EQ(sqlite3_exec(conn, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(conn);
	sqlite3_close(conn);
}

size_t get16(const std::string &bytes, size_t at)
{
	return static_cast<unsigned char>(bytes[at]) << 8 | static_cast<unsigned char>(bytes[at + 1]);
}

void put16(std::string &bytes, size_t at, size_t value)
{
	bytes[at] = static_cast<char>(value >> 8);
	bytes[at + 1] = static_cast<char>(value);
}

// Where page's b-tree header begins, and where its cell pointers do.
size_t header_of(const std::string &bytes, size_t page)
{
	return (page - 1) * page_size_of(bytes) + (page == 1 ? 100 : 0);
}

size_t cell_pointers_of(const std::string &bytes, size_t page)
{
	size_t header = header_of(bytes, page);
	unsigned char type = static_cast<unsigned char>(bytes[header]);
	return header + (type == index_interior_page || type == table_interior_page ? 12 : 8);
}

// The file the file fuzzer found (its first byte, the open mode, dropped):
// a records page whose keys go backwards and rows with no key at all.
void found_by_the_fuzzer(const std::string &name)
{
	std::string input = read_file(NDBM_FILE_CORPUS "/records-out-of-order");
	ASSERT_EQ(input.size(), 8193u);
	write_file(name + ".db", input.substr(1));
}

// Forty records on one leaf page, its cell pointers reversed.
void keys_backwards_on_a_page(const std::string &name)
{
	store_records(name, 40, 20);
	std::string bytes = read_file(name + ".db");
	ASSERT_EQ(page_type(bytes, records_root), index_leaf_page);
	size_t pointers = cell_pointers_of(bytes, records_root);
	size_t cells = get16(bytes, header_of(bytes, records_root) + 3);
	for (size_t i = 0; i < cells / 2; i++) {
		size_t a = get16(bytes, pointers + 2 * i), b = get16(bytes, pointers + 2 * (cells - 1 - i));
		put16(bytes, pointers + 2 * i, b);
		put16(bytes, pointers + 2 * (cells - 1 - i), a);
	}
	write_file(name + ".db", bytes);
}

// Two thousand records, the first two leaves of the root swapped: each
// page in order, the pages not.
void leaves_out_of_order(const std::string &name)
{
	store_records(name, 2000, 100);
	std::string bytes = read_file(name + ".db");
	ASSERT_EQ(page_type(bytes, records_root), index_interior_page);
	size_t page_start = (records_root - 1) * page_size_of(bytes), pointers = cell_pointers_of(bytes, records_root);
	size_t first = page_start + get16(bytes, pointers), second = page_start + get16(bytes, pointers + 2);
	// An interior cell begins with the page number of its left child.
	std::string child = bytes.substr(first, 4);
	bytes.replace(first, 4, bytes.substr(second, 4));
	bytes.replace(second, 4, child);
	write_file(name + ".db", bytes);
}

// A key that is text, which no lookup by a key's bytes could find.
void a_text_key(const std::string &name)
{
	store_records(name, 10, 20);
	run_sql(name + ".db", "INSERT INTO records VALUES('r00003x', x'00')");
}

// value as SQLite writes a varint, in at most eight bytes.
std::string varint(uint64_t value)
{
	std::string bytes(1, static_cast<char>(value & 0x7f));
	while ((value >>= 7) != 0)
		bytes.insert(bytes.begin(), static_cast<char>(0x80 | (value & 0x7f)));
	return bytes;
}

// How many bytes of an index cell of payload bytes stay on a page of
// usable bytes, as SQLite lays it out; the rest go to overflow pages.
size_t local_bytes(uint64_t payload, size_t usable)
{
	size_t most = (usable - 12) * 64 / 255 - 23, least = (usable - 12) * 32 / 255 - 23;
	if (payload <= most)
		return static_cast<size_t>(payload);
	size_t surplus = least + static_cast<size_t>((payload - least) % (usable - 4));
	return surplus <= most ? surplus : least;
}

// Replaces the cell of the sixth of ten records with one whose data
// claims 1.5 GB, past the most SQLite reads of one value: SQLite's "too
// big" is damage here, as no key or data the library takes is that long.
void claim_1500_mb(const std::string &name)
{
	constexpr uint64_t claimed = 1500000000;
	std::string bytes = read_file(name + ".db");
	ASSERT_EQ(page_type(bytes, records_root), index_leaf_page);
	size_t page_start = (records_root - 1) * page_size_of(bytes);
	size_t pointer = cell_pointers_of(bytes, records_root) + 2 * 5;
	size_t old_cell = page_start + get16(bytes, pointer);
	// The old cell: its size in one byte, then its record: the header's
	// size, the key's type, the data's type, the key, the data.
	ASSERT_LT(static_cast<unsigned char>(bytes[old_cell]), 0x80);
	size_t header_size = static_cast<unsigned char>(bytes[old_cell + 1]);
	size_t key_size = (static_cast<unsigned char>(bytes[old_cell + 2]) - 12) / 2;
	std::string key = bytes.substr(old_cell + 1 + header_size, key_size);
	std::string header = bytes.substr(old_cell + 2, 1) + varint(claimed * 2 + 12);
	header.insert(header.begin(), static_cast<char>(header.size() + 1));
	uint64_t payload = header.size() + key.size() + claimed;
	size_t local = local_bytes(payload, page_size_of(bytes));
	ASSERT_GE(local, header.size() + key.size());
	std::string cell = varint(payload) + header + key;
	cell += std::string(local - header.size() - key.size(), '\0') + std::string("\0\0\0\3", 4);
	size_t at = 200;  // free: past the cell pointers, before the cells
	bytes.replace(page_start + at, cell.size(), cell);
	put16(bytes, pointer, at);
	write_file(name + ".db", bytes);
}

void a_cell_past_the_length_limit(const std::string &name)
{
	store_records(name, 10, 2);
	claim_1500_mb(name);
}

// The same in a file of layout version 1, which an open for writing
// brings to version 2 by reading every row's length.
void a_version_1_cell_past_the_length_limit(const std::string &name)
{
	store_records(name, 10, 2);
	run_sql(name + ".db", "DROP TABLE large_data; PRAGMA user_version=1");
	claim_1500_mb(name);
}

struct DamagedTree {
	const char *name;
	void (*make)(const std::string &name);
	int open_errno;                // of an open for writing, or 0
	const char *store_that_fails;  // a key whose store must fail, or null
};

void PrintTo(const DamagedTree &c, std::ostream *os)
{
	*os << c.name;
}

// A whole walk: no key below or equal to the one before, and an end in
// bounded steps.  Returns the errno it ended with, 0 at the last key.
int walk_to_end(DBM *db, std::vector<std::string> &keys)
{
	errno = 0;
	datum k = dbm_firstkey(db);
	for (int steps = 0; steps < 100000; steps++) {
		int err = errno;
		if (k.dptr == nullptr)
			return dbm_error(db) != 0 ? err : 0;
		std::string key = as_string(k);
		if (!keys.empty()) {
			EXPECT_GT(key, keys.back()) << "a walk step went back";
		}
		keys.push_back(key);
		errno = 0;
		k = dbm_nextkey(db);
	}
	ADD_FAILURE() << "the walk did not end";
	return -1;
}

class ReliabilityUnnoticedDamage : public testing::TestWithParam<DamagedTree> {
protected:
	TempDir dir;
	std::string name = dir / "db";
};

TEST_P(ReliabilityUnnoticedDamage, IsReportedAsDamageNeverAsSuccess)
{
	const DamagedTree &c = GetParam();
	c.make(name);
	if (HasFatalFailure())
		return;
	errno = 0;
	DbmHandle db = open_dbm(name, O_RDWR);
	if (c.open_errno != 0) {
		EXPECT_EQ(db, nullptr);
		EXPECT_EQ(errno, c.open_errno) << std::strerror(errno);
		db = open_dbm(name, O_RDONLY);
	}
	ASSERT_NE(db, nullptr) << std::strerror(errno);
	std::vector<std::string> walked;
	EXPECT_EQ(walk_to_end(db.get(), walked), EIO);
	dbm_clearerr(db.get());
	errno = 0;
	EXPECT_EQ(db_check(db.get()), -1);
	EXPECT_EQ(errno, EIO) << std::strerror(errno);
	dbm_clearerr(db.get());
	if (c.open_errno != 0)
		return;

	if (c.store_that_fails != nullptr) {
		std::string key = c.store_that_fails;
		errno = 0;
		EXPECT_EQ(dbm_store(db.get(), as_datum(key), as_datum("v"), DBM_REPLACE), -1) << key;
		EXPECT_EQ(errno, EIO) << std::strerror(errno);
		EXPECT_EQ(dbm_fetch(db.get(), as_datum(key)).dptr, nullptr) << "the failed store was not undone";
		dbm_clearerr(db.get());
	}
	std::vector<std::string> keys = {"k", "", std::string(1, '\0'), "r00001a", "r00019a", "r01500a", "zz"};
	keys.insert(keys.end(), walked.begin(), walked.end());
	for (const std::string &key : keys) {
		std::string data = "stored under " + key;
		errno = 0;
		int status = dbm_store(db.get(), as_datum(key), as_datum(data), DBM_REPLACE);
		int err = errno;
		if (status == 0) {
			EXPECT_EQ(as_string(dbm_fetch(db.get(), as_datum(key))), data)
				<< "a store of " << key << " returned 0 and a fetch did not find it";
		} else {
			EXPECT_EQ(err, EIO) << key << ": " << std::strerror(err);
		}
		dbm_clearerr(db.get());
	}
}

const DamagedTree damaged_trees[] = {
	{"found_by_the_fuzzer", found_by_the_fuzzer, 0, "k"},
	{"keys_backwards_on_a_page", keys_backwards_on_a_page, 0, nullptr},
	{"leaves_out_of_order", leaves_out_of_order, 0, nullptr},
	{"a_text_key", a_text_key, 0, nullptr},
	{"a_cell_past_the_length_limit", a_cell_past_the_length_limit, 0, nullptr},
	{"a_version_1_cell_past_the_length_limit", a_version_1_cell_past_the_length_limit, EIO, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Cases, ReliabilityUnnoticedDamage, testing::ValuesIn(damaged_trees),
	[](const testing::TestParamInfo<DamagedTree> &info) { return std::string(info.param.name); });

}  // namespace
