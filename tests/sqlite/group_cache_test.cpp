// SPDX-License-Identifier: MIT
// A long group on the file engine: the pages it changes stay in the
// handle's memory until it ends, and the memory they took is given back
// however it ends.
#include "../test_support.h"
#include "../reliability/run_config.h"

#include <ndbm/db.h>
#include <ndbm.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <malloc.h>
#include <string>

namespace {

// The bytes the process has allocated, of the heap and of mappings.
uint64_t heap_in_use()
{
	struct mallinfo2 info = mallinfo2();
	return info.uordblks + info.hblkhd;
}

uintmax_t log_size(const std::string &path)
{
	std::error_code none;
	uintmax_t size = std::filesystem::file_size(path + "-wal", none);
	return none ? 0 : size;
}

// How a group ends; true when its records stay.
struct GroupEnd {
	const char *name;
	bool (*end)(DBM *db);
};

const GroupEnd group_ends[] = {
	{"commit", [](DBM *db) { return db_commit(db) == 0; }},
	{"rollback",
		[](DBM *db) {
			EXPECT_EQ(db_rollback(db), 0);
			return false;
		}},
	{"a_failed_store_then_commit",
		[](DBM *db) {
			datum too_long{const_cast<char *>("d"), SIZE_MAX};
			EXPECT_EQ(dbm_store(db, as_datum("k"), too_long, DBM_REPLACE), -1);
			EXPECT_EQ(db_commit(db), -1);
			return false;
		}},
};

class FileGroupCache : public testing::TestWithParam<GroupEnd> {};

// 40 MB of records in scattered keys, more than the handle's cache of
// 16 MiB holds outside a group: but for the 1 MiB of pages SQLite writes
// each time the cache is full, before it grows, none of the group's
// pages reaches the log before the group ends; and once it has ended
// the handle holds no more than that cache again.
TEST_P(FileGroupCache, KeepsTheGroupsPagesUntilItEndsThenGivesThemBack)
{
	TempDir dir;
	std::string name = dir / "db", path = name + ".db";
	DbmHandle db = open_dbm(name, O_RDWR | O_CREAT);
	ASSERT_NE(db, nullptr);
	ASSERT_EQ(dbm_store(db.get(), as_datum("first"), as_datum("1"), DBM_REPLACE), 0);
	uint64_t heap_before = heap_in_use();
	uintmax_t log_before = log_size(path);
	constexpr int records = 20000;
	const std::string data(2000, 'd');
	ASSERT_EQ(db_begin(db.get()), 0);
	for (int i = 0; i < records; i++) {
		std::string key = std::to_string(static_cast<uint32_t>(i) * 2654435761u);
		ASSERT_EQ(dbm_store(db.get(), as_datum(key), as_datum(data), DBM_REPLACE), 0) << i;
	}
	EXPECT_LT(log_size(path), log_before + (4u << 20))
		<< "the group's pages were written to the log before it ended";
	uint64_t heap_in_group = heap_in_use();
	bool kept = GetParam().end(db.get());
	uint64_t heap_after = heap_in_use();
	EXPECT_EQ(dbm_fetch(db.get(), as_datum(std::to_string(2654435761u))).dptr != nullptr, kept);
	if (under_address_sanitizer || heap_before == 0)
		GTEST_SKIP() << "the allocator (AddressSanitizer's, valgrind's) leaves mallinfo2 nothing to count";
	EXPECT_GT(heap_in_group, heap_before + (32u << 20));
	EXPECT_LT(heap_after, heap_before + (24u << 20)) << "in the group: " << heap_in_group - heap_before;
}

INSTANTIATE_TEST_SUITE_P(Ends, FileGroupCache, testing::ValuesIn(group_ends),
	[](const testing::TestParamInfo<GroupEnd> &info) { return std::string(info.param.name); });

}  // namespace
