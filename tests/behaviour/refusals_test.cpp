// SPDX-License-Identifier: MIT
// Every call the contract refuses, on every engine: the same bad call
// fails with the same errno whichever engine serves the name, as the
// kit's order of checks (engine_kit.h) gives it: the handle's use (fork,
// a failed group), then the arguments, then read-only, then the group the
// call needs.  A call an engine does not offer fails with ENOTSUP there.
// And what db_last_failure then says of the refusal.
#include "engines_under_test.h"

#include "../test_support.h"

#include <ndbm/db.h>
#include <ndbm.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

namespace {

// The handle a case is called on.
enum class State {
	writable,
	read_only,
	failed_group,  // writable, inside a group a refused store failed
	read_group,    // read-only, inside a read group
};

const char *state_name(State s)
{
	switch (s) {
	case State::writable:
		return "writable";
	case State::read_only:
		return "read-only";
	case State::failed_group:
		return "in a failed group";
	case State::read_group:
		return "in a read group";
	}
	return "";
}

char bytes[16] = "k";
DBT key_dbt{bytes, 1};
DBT null_with_size{nullptr, 3};
// Larger than any engine takes; never read, since the size is refused.
DBT huge{bytes, SIZE_MAX / 2};
DBT out{};

struct Refusal {
	const char *call;
	State state;
	std::function<int(DB *)> make;
	int expected;                // the contract's errno; 0: the call succeeds
	bool compaction = false;     // ENOTSUP on an engine without db_compact
	bool refused_first = false;  // a refused call came first, and marked the handle
};

const Refusal refusals[] = {
	{"fetch with a flag", State::writable, [](DB *db) { return db->get(db, &key_dbt, &out, 1); }, EINVAL},
	{"fetch of a null key with a size", State::writable,
		[](DB *db) { return db->get(db, &null_with_size, &out, 0); }, EINVAL},
	{"fetch of a key too long", State::writable, [](DB *db) { return db->get(db, &huge, &out, 0); }, E2BIG},
	{"store with a flag it takes not", State::writable, [](DB *db) { return db->put(db, &key_dbt, &key_dbt, 99); },
		EINVAL},
	{"store of null data with a size", State::writable,
		[](DB *db) { return db->put(db, &key_dbt, &null_with_size, 0); }, EINVAL},
	{"store of a key too long", State::writable, [](DB *db) { return db->put(db, &huge, &key_dbt, 0); }, E2BIG},
	{"store of data too long", State::writable, [](DB *db) { return db->put(db, &key_dbt, &huge, 0); }, E2BIG},
	{"delete with a flag", State::writable, [](DB *db) { return db->del(db, &key_dbt, 1); }, EINVAL},
	{"delete of a key too long", State::writable, [](DB *db) { return db->del(db, &huge, 0); }, E2BIG},
	{"walk step without a flag", State::writable, [](DB *db) { return db->seq(db, &out, &out, 0); }, EINVAL},
	{"sync with a flag", State::writable, [](DB *db) { return db->sync(db, 1); }, EINVAL},
	{"seek without a key", State::writable, [](DB *db) { return db_seek(db, nullptr, &out, &out); }, EINVAL},
	{"seek without a place for the key", State::writable,
		[](DB *db) { return db_seek(db, &key_dbt, nullptr, &out); }, EINVAL},
	{"seek of a key too long", State::writable, [](DB *db) { return db_seek(db, &huge, &out, &out); }, E2BIG},
	{"db_commit outside a group", State::writable, [](DB *db) { return db_commit(db); }, EINVAL},
	{"db_rollback outside a group", State::writable, [](DB *db) { return db_rollback(db); }, EINVAL},
	{"db_info without a place for it", State::writable, [](DB *db) { return db_info(db, nullptr); }, EINVAL},
	{"db_publish of a handle not staged", State::writable, [](DB *db) { return db_publish(db, 0); }, EINVAL},
	{"db_publish with a flag", State::writable, [](DB *db) { return db_publish(db, 4); }, EINVAL},
	{"db_compact inside a group", State::writable, [](DB *db) { return db_begin(db) == 0 ? db_compact(db) : -2; },
		EINVAL, true},
	{"db_begin inside a group", State::writable, [](DB *db) { return db_begin(db) == 0 ? db_begin(db) : -2; },
		EINVAL},

	{"store", State::read_only, [](DB *db) { return db->put(db, &key_dbt, &key_dbt, 0); }, EPERM},
	{"delete", State::read_only, [](DB *db) { return db->del(db, &key_dbt, 0); }, EPERM},
	{"db_compact", State::read_only, [](DB *db) { return db_compact(db); }, EPERM, true},
	// The arguments are checked before the handle's access.
	{"store with a flag it takes not", State::read_only, [](DB *db) { return db->put(db, &key_dbt, &key_dbt, 99); },
		EINVAL},
	{"store of data too long", State::read_only, [](DB *db) { return db->put(db, &key_dbt, &huge, 0); }, E2BIG},
	{"delete with a flag", State::read_only, [](DB *db) { return db->del(db, &key_dbt, 1); }, EINVAL},
	{"sync with a flag", State::read_only, [](DB *db) { return db->sync(db, 1); }, EINVAL},
	{"sync", State::read_only, [](DB *db) { return db->sync(db, 0); }, 0},

	{"fetch", State::failed_group, [](DB *db) { return db->get(db, &key_dbt, &out, 0); }, ECANCELED},
	{"store", State::failed_group, [](DB *db) { return db->put(db, &key_dbt, &key_dbt, 0); }, ECANCELED},
	{"delete", State::failed_group, [](DB *db) { return db->del(db, &key_dbt, 0); }, ECANCELED},
	{"walk step", State::failed_group, [](DB *db) { return db->seq(db, &out, &out, DB_SEQ_FIRST); }, ECANCELED},
	{"seek", State::failed_group, [](DB *db) { return db_seek(db, &key_dbt, &out, &out); }, ECANCELED},
	// A failed group stops the record calls alone.
	{"sync", State::failed_group, [](DB *db) { return db->sync(db, 0); }, 0},
	{"db_set_wait", State::failed_group, [](DB *db) { return db_set_wait(db, 100); }, 0},
	{"db_begin", State::failed_group, [](DB *db) { return db_begin(db); }, EINVAL},
	{"db_commit", State::failed_group, [](DB *db) { return db_commit(db); }, EINVAL},

	// A refused store leaves a read group as it was.
	{"store, then a fetch", State::read_group,
		[](DB *db) { return db->put(db, &key_dbt, &key_dbt, 0) == -1 ? db->get(db, &key_dbt, &out, 0) : -2; },
		0, false, true},
	{"store with a flag, then a fetch", State::read_group,
		[](DB *db) { return db->put(db, &key_dbt, &key_dbt, 99) == -1 ? db->get(db, &key_dbt, &out, 0) : -2; },
		0, false, true},
	{"store", State::read_group, [](DB *db) { return db->put(db, &key_dbt, &key_dbt, 0); }, EPERM},
	{"db_commit", State::read_group, [](DB *db) { return db_commit(db); }, 0},
};

class Refusals : public testing::TestWithParam<EngineUnderTest> {
protected:
	void SetUp() override
	{
		name = GetParam().database_name(dir);
		DbmHandle db = open_dbm(name);
		ASSERT_NE(db, nullptr);
		ASSERT_EQ(dbm_store(db.get(), as_datum("k"), as_datum("v"), DBM_REPLACE), 0);
		compacts = db_compact(db.get()) == 0;
	}

	// A handle in state s, or null.
	DbmHandle handle(State s)
	{
		bool writable = s == State::writable || s == State::failed_group;
		DbmHandle db = open_dbm(name, writable ? O_RDWR : O_RDONLY);
		if (db == nullptr)
			return db;
		if ((s == State::failed_group || s == State::read_group) && db_begin(db.get()) != 0)
			return nullptr;
		if (s == State::failed_group && db.get()->put(db.get(), &key_dbt, &key_dbt, 99) != -1)
			return nullptr;
		dbm_clearerr(db.get());
		return db;
	}

	TempDir dir;
	std::string name;
	bool compacts = false;
};

TEST_P(Refusals, EachBadCallFailsWithTheContractsErrno)
{
	for (const Refusal &r : refusals) {
		DbmHandle db = handle(r.state);
		ASSERT_NE(db, nullptr) << state_name(r.state);
		int expected = r.compaction && !compacts ? ENOTSUP : r.expected;
		errno = 0;
		int status = r.make(db.get());
		int err = status == -1 ? errno : 0;
		EXPECT_EQ(err, expected) << r.call << ", " << state_name(r.state) << ": " << std::strerror(err);
		EXPECT_EQ(status, expected != 0 ? -1 : 0) << r.call << ", " << state_name(r.state);
		EXPECT_EQ(dbm_error(db.get()), expected != 0 || r.refused_first ? 1 : 0)
			<< r.call << ", " << state_name(r.state);
		if (r.state == State::failed_group || r.state == State::read_group)
			db_rollback(db.get());
	}
}

// In a child of fork() every call of a handle the parent opened fails
// with ESTALE, whatever else is wrong with it; its close frees it.
TEST_P(Refusals, AHandleThatCrossedForkFailsEveryCallWithEstale)
{
	DbmHandle db = handle(State::writable);
	ASSERT_NE(db, nullptr);
	int wrong = in_child([&] {
		DB *h = db.release();
		int bad = 0;
		struct db_info info;
		for (const std::function<int()> &call : std::initializer_list<std::function<int()>>{
			     [&] { return h->get(h, &key_dbt, &out, 0); },
			     [&] { return h->get(h, &key_dbt, &out, 1); },
			     [&] { return h->put(h, &key_dbt, &key_dbt, 0); },
			     [&] { return h->put(h, &huge, &key_dbt, 99); },
			     [&] { return h->del(h, &key_dbt, 0); },
			     [&] { return h->seq(h, &out, &out, DB_SEQ_FIRST); },
			     [&] { return h->sync(h, 0); },
			     [&] { return h->fd(h); },
			     [&] { return db_begin(h); },
			     [&] { return db_commit(h); },
			     [&] { return db_set_wait(h, 0); },
			     [&] { return db_check(h); },
			     [&] { return db_info(h, &info); },
			     [&] { return db_seek(h, &key_dbt, &out, &out); },
			     [&] { return db_publish(h, 0); },
		     }) {
			errno = 0;
			bad += call() != -1 || errno != ESTALE;
		}
		bad += h->close(h) != 0;
		return bad;
	});
	EXPECT_EQ(wrong, 0);
	EXPECT_EQ(as_string(dbm_fetch(db.get(), as_datum("k"))), "v") << "the parent's handle serves on";
}

// What db_last_failure says of a refused call: its errno, words, and the
// database the call was made on.
TEST_P(Refusals, TheLastFailureOfAHandleSaysWhatWasRefused)
{
	DbmHandle db = handle(State::read_only);
	ASSERT_NE(db, nullptr);
	struct db_failure failure {};
	ASSERT_EQ(db_last_failure(db.get(), &failure), 0);
	EXPECT_EQ(failure.error, 0) << "no call failed yet";
	EXPECT_EQ(dbm_store(db.get(), as_datum("k"), as_datum("w"), DBM_REPLACE), -1);
	ASSERT_EQ(db_last_failure(db.get(), &failure), 0);
	EXPECT_EQ(failure.error, EPERM);
	EXPECT_STREQ(failure.what, "a write on a handle opened read-only");
	EXPECT_NE(std::string(failure.where), "");
	EXPECT_NE(std::string(failure.where).find(name.substr(name.find_last_of('/') + 1)), std::string::npos)
		<< failure.where;
	EXPECT_EQ(db.get()->put(db.get(), &key_dbt, &key_dbt, 99), -1);
	ASSERT_EQ(db_last_failure(db.get(), &failure), 0);
	EXPECT_EQ(failure.error, EINVAL);
	errno = 0;
	EXPECT_EQ(db_last_failure(db.get(), nullptr), -1);
	EXPECT_EQ(errno, EINVAL);
}

INSTANTIATE_TEST_SUITE_P(Engines, Refusals, testing::ValuesIn(engines_under_test()), engine_name);

}  // namespace
