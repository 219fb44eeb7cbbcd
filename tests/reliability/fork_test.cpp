// SPDX-License-Identifier: MIT
// A handle that crosses fork(): dead in the child, where every call on it
// fails with ESTALE and dbm_close frees it without touching the files,
// while the parent's handle, and its group, go on unharmed.  The child
// opens a handle of its own.
#include "bounded_child.h"
#include "database_contents.h"
#include "run_config.h"
#include "sqlite_query.h"

#include "../test_support.h"

#include <ndbm/db.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>

namespace {

struct StaleCall {
	const char *name;
	std::function<bool(DBM *)> failed;  // made on the inherited handle
};

const StaleCall stale_calls[] = {
	{"dbm_fetch", [](DBM *db) { return dbm_fetch(db, as_datum("base0")).dptr == nullptr; }},
	{"dbm_store", [](DBM *db) { return dbm_store(db, as_datum("child"), as_datum("x"), DBM_REPLACE) < 0; }},
	{"dbm_delete", [](DBM *db) { return dbm_delete(db, as_datum("base1")) < 0; }},
	{"dbm_firstkey", [](DBM *db) { return dbm_firstkey(db).dptr == nullptr; }},
	{"dbm_nextkey", [](DBM *db) { return dbm_nextkey(db).dptr == nullptr; }},
	{"dbm_dirfno", [](DBM *db) { return dbm_dirfno(db) < 0; }},
	{"sync", [](DBM *db) { return db->sync(db, 0) < 0; }},
	{"db_begin", [](DBM *db) { return db_begin(db) < 0; }},
	{"db_commit", [](DBM *db) { return db_commit(db) < 0; }},
	{"db_set_wait", [](DBM *db) { return db_set_wait(db, 10) < 0; }},
};

std::string in_child_after_fork(DBM *inherited, const std::string &file, const Records &committed, bool in_group)
{
	std::string problems;
	for (const StaleCall &call : stale_calls) {
		errno = 0;
		if (!call.failed(inherited) || errno != ESTALE)
			problems += std::string(call.name) + " on the inherited handle: errno " + std::strerror(errno) + "; ";
	}
	dbm_close(inherited);
	std::optional<Records> seen = read_all(file, O_RDONLY);
	if (!seen || *seen != committed)
		problems += "a handle of the child's own reads " +
			(seen ? first_difference(*seen, committed) : std::string("nothing: ") + std::strerror(errno)) + "; ";
	if (!in_group) {
		DbmHandle own = open_dbm(file, O_RDWR);
		if (own == nullptr || dbm_store(own.get(), as_datum("child"), as_datum("stored"), DBM_INSERT) != 0)
			problems += std::string("the child cannot store through its own handle: ") + std::strerror(errno) + "; ";
	}
	return problems;
}

using EngineCase = std::tuple<FileEngine, bool>;

class ReliabilityFork : public testing::TestWithParam<EngineCase> {};

TEST_P(ReliabilityFork, TheHandleIsDeadInTheChildAndTheParentsIsUnharmed)
{
	const bool in_group = std::get<1>(GetParam());
	const FileEngine &engine = std::get<0>(GetParam());
	TempDir dir;
	std::string file = engine.database(dir / "db");
	DbmHandle db = open_dbm(file);
	ASSERT_NE(db, nullptr);
	Records committed, expected;
	for (int i = 0; i < 20; i++)
		committed["base" + std::to_string(i)] = std::string(10 + i, 'b');
	for (const auto &[key, data] : committed)
		ASSERT_EQ(dbm_store(db.get(), as_datum(key), as_datum(data), DBM_REPLACE), 0);
	expected = committed;
	if (in_group) {
		ASSERT_EQ(db_begin(db.get()), 0);
	}
	for (int i = 0; i < 20; i++) {
		std::string key = "before-fork" + std::to_string(i);
		ASSERT_EQ(dbm_store(db.get(), as_datum(key), as_datum("parent"), DBM_REPLACE), 0);
		expected[key] = "parent";
		if (!in_group)
			committed[key] = "parent";
	}
	EXPECT_EQ(in_bounded_child([&] { return in_child_after_fork(db.get(), file, committed, in_group); }, 30), "");
	if (!in_group)
		expected["child"] = "stored";
	for (int i = 0; i < 20; i++) {
		std::string key = "after-fork" + std::to_string(i);
		ASSERT_EQ(dbm_store(db.get(), as_datum(key), as_datum("parent"), DBM_REPLACE), 0);
		expected[key] = "parent";
	}
	if (in_group) {
		ASSERT_EQ(db_commit(db.get()), 0);
	}
	EXPECT_EQ(first_difference(read_all(db.get()).value_or(Records{}), expected), "");
	db.reset();
	EXPECT_EQ(first_difference(read_all(file, O_RDONLY).value_or(Records{}), expected), "");
	if (std::string(engine.prefix).empty()) {
		EXPECT_EQ(first_value(dir / "db.db", "PRAGMA integrity_check"), "ok");
	} else {
		DbmHandle checked = open_dbm(file, O_RDONLY);
		ASSERT_NE(checked, nullptr);
		EXPECT_EQ(db_check(checked.get()), 0) << std::strerror(errno);
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, ReliabilityFork, testing::Combine(testing::ValuesIn(file_engines()), testing::Bool()),
	[](const testing::TestParamInfo<EngineCase> &info) {
		return std::string(std::get<0>(info.param).name) +
			(std::get<1>(info.param) ? "_inside_a_group" : "_outside_a_group");
	});

}  // namespace
