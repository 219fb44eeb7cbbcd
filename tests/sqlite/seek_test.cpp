// SPDX-License-Identifier: MIT
// db_seek on the file engine: the cursor placed on the first key not
// below the one given, and the walk going on from there as a walk does,
// its own stores and deletes seen after the cursor.
#include "../test_support.h"
#include "../support/database_pages.h"

#include <ndbm/db.h>
#include <ndbm.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string key_of(int i)
{
	char key[16];
	std::snprintf(key, sizeof key, "k%05d", i);
	return key;
}

DBT dbt_of(const std::string &bytes)
{
	return DBT{const_cast<char *>(bytes.data()), bytes.size()};
}

std::string string_of(const DBT &dbt)
{
	return std::string(static_cast<const char *>(dbt.data), dbt.size);
}

class Seek : public testing::Test {
protected:
	TempDir dir;
	std::string name = dir / "db";
	DbmHandle db;

	void SetUp() override
	{
		db = open_dbm(name);
		ASSERT_TRUE(db);
		ASSERT_EQ(db_begin(db.get()), 0);
		for (int i = 0; i < 3000; i += 2)
			ASSERT_EQ(
				dbm_store(db.get(), as_datum(key_of(i)), as_datum("data of " + key_of(i)), DBM_INSERT),
				0);
		ASSERT_EQ(db_commit(db.get()), 0);
	}

	// The keys of a seek to start and of the steps after it, at most count.
	std::vector<std::string> walk_from(const std::string &start, size_t count)
	{
		std::vector<std::string> keys;
		DBT key = dbt_of(start), found{}, data{};
		int status = db_seek(db.get(), &key, &found, &data);
		EXPECT_GE(status, 0) << std::strerror(errno);
		if (status != 0)
			return keys;
		EXPECT_EQ(string_of(data), "data of " + string_of(found));
		keys.push_back(string_of(found));
		while (keys.size() < count) {
			datum next = dbm_nextkey(db.get());
			if (next.dptr == nullptr)
				break;
			keys.push_back(as_string(next));
		}
		return keys;
	}
};

TEST_F(Seek, TheCursorStandsOnTheFirstKeyNotBelowTheOneGiven)
{
	struct Case {
		std::string start;
		std::vector<std::string> keys;
	};
	const std::vector<Case> cases = {
		{key_of(1000), {key_of(1000), key_of(1002), key_of(1004)}},
		{key_of(1001), {key_of(1002), key_of(1004), key_of(1006)}},
		{"", {key_of(0), key_of(2), key_of(4)}},
		{"a", {key_of(0), key_of(2), key_of(4)}},
		{key_of(2997), {key_of(2998)}},
		{key_of(2998) + std::string(1, '\0'), {}},
		{"l", {}},
	};
	for (const Case &c : cases)
		EXPECT_EQ(walk_from(c.start, 3), c.keys) << c.start;
	// Past the last key the walk is at its end, and a fetch still answers.
	EXPECT_EQ(dbm_nextkey(db.get()).dptr, nullptr);
	EXPECT_FALSE(dbm_error(db.get()));
	EXPECT_EQ(as_string(dbm_fetch(db.get(), as_datum(key_of(10)))), "data of " + key_of(10));
	// A walk from a seek goes to the end, through every read-ahead batch.
	EXPECT_EQ(walk_from(key_of(1500), 10000).size(), 750u);
}

// The walk after a seek sees the handle's own changes after the cursor,
// inside a group too, and skips or repeats no key.
TEST_F(Seek, TheWalkFromASeekSeesItsOwnChanges)
{
	ASSERT_EQ(db_begin(db.get()), 0);
	EXPECT_EQ(walk_from(key_of(100), 1), std::vector<std::string>{key_of(100)});
	ASSERT_EQ(dbm_store(db.get(), as_datum(key_of(101)), as_datum("data of " + key_of(101)), DBM_INSERT), 0);
	ASSERT_EQ(dbm_delete(db.get(), as_datum(key_of(102))), 0);
	EXPECT_EQ(as_string(dbm_nextkey(db.get())), key_of(101));
	EXPECT_EQ(as_string(dbm_nextkey(db.get())), key_of(104));
	ASSERT_EQ(db_rollback(db.get()), 0);
	EXPECT_EQ(walk_from(key_of(101), 2), (std::vector<std::string>{key_of(102), key_of(104)}));
}

TEST_F(Seek, ItTakesWhatASlotTakes)
{
	DBT key = dbt_of(key_of(0)), found{}, data{};
	EXPECT_EQ(db_seek(db.get(), nullptr, &found, &data), -1);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_TRUE(dbm_error(db.get()));
	dbm_clearerr(db.get());
	DBT null_bytes{nullptr, 3};
	EXPECT_EQ(db_seek(db.get(), &null_bytes, &found, &data), -1);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(db_seek(db.get(), &key, nullptr, &data), -1);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(db_seek(db.get(), &key, &found, nullptr), -1);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(db_seek(nullptr, &key, &found, &data), -1);
	EXPECT_EQ(errno, EINVAL);
}

// The walk from a seek reads no page of the keys before it: with the
// page of the first keys damaged, a walk from the first key fails and a
// walk from a later one does not.
TEST_F(Seek, TheKeysBeforeTheStartAreNotRead)
{
	db.reset();
	std::string path = name + ".db";
	std::string bytes = read_file(path);
	std::vector<size_t> first = pages_holding(bytes, key_of(0));
	ASSERT_EQ(first.size(), 1u);
	ASSERT_EQ(page_type(bytes, first[0]), index_leaf_page);
	overwrite_page(bytes, first[0], '\x5a');
	write_file(path, bytes);
	db = open_dbm(name, O_RDONLY);
	ASSERT_TRUE(db);
	EXPECT_EQ(dbm_firstkey(db.get()).dptr, nullptr);
	EXPECT_TRUE(dbm_error(db.get()));
	EXPECT_EQ(errno, EIO);
	dbm_clearerr(db.get());
	EXPECT_EQ(walk_from(key_of(2990), 10),
		(std::vector<std::string>{key_of(2990), key_of(2992), key_of(2994), key_of(2996), key_of(2998)}));
	EXPECT_FALSE(dbm_error(db.get()));
}

}  // namespace
