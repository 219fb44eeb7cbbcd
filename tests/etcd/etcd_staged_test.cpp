// SPDX-License-Identifier: MIT
// Staged databases on etcd, against the shared three-member cluster: a
// staged database is seen by no handle until it is published, then
// whole; a group begun on one while it is empty holds any number of
// records; every way it can end unpublished leaves no key; a database
// created meanwhile wins; and the layouts of the marker, the one every
// prefix made before staged databases has included, open as they should.
#include "cluster_keys.h"
#include "contents.h"
#include "shared_cluster.h"

#include "../support/dbm_handle.h"

#include <ndbm/db.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

namespace {

int store(DBM *db, const std::string &key, const std::string &data, int mode = DBM_REPLACE)
{
	return dbm_store(db, as_datum(key), as_datum(data), mode);
}

bool opens(const std::string &name)
{
	errno = 0;
	DbmHandle db(dbm_open(name.c_str(), O_RDONLY, 0));
	EXPECT_TRUE(db != nullptr || errno == ENOENT) << std::strerror(errno);
	return db != nullptr;
}

class EtcdStaged : public ::testing::Test {
protected:
	void SetUp() override
	{
		prefix_ = unique_prefix("staged");
		name_ = shared_cluster().name(prefix_);
	}
	size_t keys_left() const { return count_prefix_keys(shared_cluster(), prefix_); }

	std::string prefix_, name_;
};

TEST_F(EtcdStaged, NothingIsSeenUntilThePublishThenAll)
{
	DB *staged = db_open_staged(name_.c_str(), 0644);
	ASSERT_NE(staged, nullptr) << std::strerror(errno);
	std::map<std::string, std::string> expected;
	for (int i = 0; i < 20; i++) {
		std::string key = "k" + std::to_string(i);
		expected[key] = "outside a group " + key;
		ASSERT_EQ(store(staged, key, expected[key]), 0);
	}
	EXPECT_EQ(store(staged, "k1", "other", DBM_INSERT), 1);
	EXPECT_EQ(dbm_delete(staged, as_datum("k2")), 0);
	expected.erase("k2");
	EXPECT_EQ(dbm_delete(staged, as_datum("k2")), -1);
	EXPECT_EQ(dbm_error(staged), 0) << "no such record is no failure";
	EXPECT_EQ(contents(staged), expected) << "the staged handle sees what it stored";
	EXPECT_FALSE(opens(name_));
	DB *rival = db_open_staged(name_.c_str(), 0644);
	EXPECT_NE(rival, nullptr) << "another staged database of the name is built apart";
	if (rival != nullptr)
		dbm_close(rival);
	ASSERT_EQ(db_publish(staged, 0), 0) << std::strerror(errno);
	DbmHandle db = open_dbm(name_, O_RDONLY);
	ASSERT_NE(db, nullptr) << std::strerror(errno);
	EXPECT_EQ(contents(db.get()), expected);
	errno = 0;
	EXPECT_EQ(db_open_staged(name_.c_str(), 0644), nullptr);
	EXPECT_EQ(errno, EEXIST);

	struct db_info info;
	ASSERT_EQ(db_info(db.get(), &info), 0) << std::strerror(errno);
	EXPECT_EQ(info.format_version, 2) << "a published database names its generation";
	EXPECT_EQ(db_check(db.get()), 0) << std::strerror(errno);
}

// A group begun on an empty staged database grows past the cluster's 128
// operations, sees itself, and is undone whole by a rollback; a store
// past one request is refused as everywhere.
TEST_F(EtcdStaged, AGroupBegunEmptyHoldsAnyNumberOfRecords)
{
	DB *staged = db_open_staged(name_.c_str(), 0644);
	ASSERT_NE(staged, nullptr) << std::strerror(errno);
	ASSERT_EQ(db_begin(staged), 0);
	for (int i = 0; i < 600; i++)
		ASSERT_EQ(store(staged, "r" + std::to_string(i), std::string(100, 'r')), 0) << i;
	EXPECT_EQ(contents(staged).size(), 600u);
	ASSERT_EQ(db_rollback(staged), 0) << std::strerror(errno);
	EXPECT_EQ(contents(staged).size(), 0u) << "the rollback undid what was written out";

	ASSERT_EQ(db_begin(staged), 0);
	std::map<std::string, std::string> expected;
	for (int i = 0; i < 1000; i++) {
		std::string key = "g" + std::to_string(i);
		expected[key] = std::to_string(i);
		ASSERT_EQ(store(staged, key, expected[key]), 0) << i;
	}
	// Inserts and deletes of keys written out already, and of one not.
	EXPECT_EQ(store(staged, "g3", "again", DBM_INSERT), 1);
	EXPECT_EQ(store(staged, "g999", "again", DBM_INSERT), 1);
	EXPECT_EQ(store(staged, "new", "inserted", DBM_INSERT), 0);
	expected["new"] = "inserted";
	for (int i = 0; i < 1000; i += 100) {
		ASSERT_EQ(dbm_delete(staged, as_datum("g" + std::to_string(i))), 0) << i;
		expected.erase("g" + std::to_string(i));
	}
	EXPECT_EQ(dbm_delete(staged, as_datum("g0")), -1);
	EXPECT_EQ(contents(staged), expected);
	std::string big(1600 * 1024, 'b');
	errno = 0;
	EXPECT_EQ(store(staged, "big", big), -1);
	EXPECT_EQ(errno, E2BIG);
	EXPECT_EQ(db_rollback(staged), 0);
	dbm_clearerr(staged);
	EXPECT_EQ(contents(staged).size(), 0u);

	ASSERT_EQ(db_begin(staged), 0);
	for (const auto &[key, data] : expected)
		ASSERT_EQ(store(staged, key, data), 0);
	EXPECT_EQ(contents(staged), expected);
	ASSERT_EQ(db_publish(staged, 0), 0) << std::strerror(errno);
	DbmHandle db = open_dbm(name_, O_RDONLY);
	ASSERT_NE(db, nullptr) << std::strerror(errno);
	EXPECT_EQ(contents(db.get()), expected);
}

// A staged database closed unpublished leaves no key behind, a group of
// it failed or not; a database created meanwhile under the name wins,
// and keeps nothing of the staged one.
TEST_F(EtcdStaged, WhatEndsUnpublishedLeavesNothing)
{
	DB *staged = db_open_staged(name_.c_str(), 0644);
	ASSERT_NE(staged, nullptr) << std::strerror(errno);
	ASSERT_EQ(db_begin(staged), 0);
	for (int i = 0; i < 300; i++)
		ASSERT_EQ(store(staged, "r" + std::to_string(i), "d"), 0);
	EXPECT_GT(keys_left(), 0u) << "nothing was written out: the case tests nothing";
	dbm_close(staged);
	EXPECT_EQ(keys_left(), 0u);
	EXPECT_FALSE(opens(name_));

	staged = db_open_staged(name_.c_str(), 0644);
	ASSERT_NE(staged, nullptr) << std::strerror(errno);
	ASSERT_EQ(store(staged, "mine", "staged"), 0);
	DbmHandle created = open_dbm(name_, O_RDWR | O_CREAT | O_EXCL);
	ASSERT_NE(created, nullptr) << std::strerror(errno);
	EXPECT_EQ(contents(created.get()).size(), 0u) << "the creation removed the staged records";
	errno = 0;
	EXPECT_EQ(store(staged, "late", "staged"), -1);
	EXPECT_EQ(errno, EEXIST);
	errno = 0;
	EXPECT_EQ(db_publish(staged, 0), -1);
	EXPECT_EQ(errno, EEXIST);
	ASSERT_EQ(store(created.get(), "theirs", "created"), 0);
	EXPECT_EQ(contents(created.get()), (std::map<std::string, std::string>{{"theirs", "created"}}));
	created.reset();
	EXPECT_EQ(keys_left(), 2u) << "the marker and the one record";
}

// The layouts a marker names: the first, which every prefix made before
// staged databases has (laid down here as that engine laid it down),
// opens and reads; a layout yet to come is refused.
TEST_F(EtcdStaged, MarkersOfEachLayout)
{
	EtcdKeys keys(prefix_);
	put_key(shared_cluster(), keys.marker(), "ndbm etcd 1 0123456789abcdef0123456789abcdef");
	put_key(shared_cluster(), keys.record("old"), "from before");
	DbmHandle db = open_dbm(name_, O_RDWR);
	ASSERT_NE(db, nullptr) << std::strerror(errno);
	EXPECT_EQ(contents(db.get()), (std::map<std::string, std::string>{{"old", "from before"}}));
	ASSERT_EQ(store(db.get(), "new", "now"), 0);
	EXPECT_EQ(db_check(db.get()), 0) << std::strerror(errno);
	db.reset();

	// Layout 3, a group past one transaction's published generation.
	std::string published = unique_prefix("layout");
	EtcdKeys built(published);
	built.use_generation("0123456789abcdef0123456789abcdef");
	put_key(shared_cluster(), built.marker(),
		"ndbm etcd 3 0123456789abcdef0123456789abcdef 0123456789abcdef0123456789abcdef");
	put_key(shared_cluster(), built.record("built"), "in a build");
	db = open_dbm(shared_cluster().name(published), O_RDONLY);
	ASSERT_NE(db, nullptr) << std::strerror(errno);
	EXPECT_EQ(contents(db.get()), (std::map<std::string, std::string>{{"built", "in a build"}}));
	db.reset();

	for (const char *marker :
		{"ndbm etcd 4 0123 4567", "ndbm etcd 2 0123", "ndbm etcd 3 0123", "ndbm etcd 1", "other"}) {
		std::string prefix = unique_prefix("layout");
		put_key(shared_cluster(), EtcdKeys(prefix).marker(), marker);
		errno = 0;
		EXPECT_EQ(dbm_open(shared_cluster().name(prefix).c_str(), O_RDONLY, 0), nullptr) << marker;
		EXPECT_EQ(errno, EINVAL) << marker;
	}
}

}  // namespace
