// SPDX-License-Identifier: MIT
// What the ndbm interface does whatever engine keeps the records: every
// test runs once for each engine, on a database of its own.
#include "engines_under_test.h"

#include "../test_support.h"

#include <ndbm/db.h>
#include <ndbm.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <vector>

namespace {

// Puts the C interface through stores, fetches, deletes, walks and groups, checking return values,
// errno and the handle's error indicator. The fixture holds a temporary directory and a database
// name in it; a test opens handles by that name, often a writer and a read-only one side by side.
// NdbmWalk adds an open handle and four records for the walk tests. The instantiations at the end
// repeat each body for every engine listed, so an expectation here has to hold for all of them.
class NdbmBehaviour : public testing::TestWithParam<EngineUnderTest> {
protected:
	void SetUp() override { name = GetParam().database_name(dir); }

	// Outlives the handles: those local to a test body, and NdbmWalk's db as a member of a derived
	// class, are closed before it is destroyed.
	TempDir dir;
	std::string name;
};

TEST_P(NdbmBehaviour, RecordsSurviveReopen)
{
	{
		// The inner scope closes the writer before the read-only handle opens, so the reads depend
		// on what the close left behind.
		DbmHandle db = open_dbm(name);
		ASSERT_NE(db, nullptr);
		for (int i = 0; i < 100; i++) {
			// The data's length is the key's number, so records mixed up with one another would
			// show. Record 0 has empty data, and its fetch must still give a non-null pointer.
			std::string key = "key" + std::to_string(i), data = std::string(i, 'x');
			ASSERT_EQ(dbm_store(db.get(), as_datum(key), as_datum(data), DBM_INSERT), 0);
		}
	}
	DbmHandle db = open_dbm(name, O_RDONLY);
	ASSERT_NE(db, nullptr);
	for (int i = 0; i < 100; i++) {
		std::string key = "key" + std::to_string(i);
		datum d = dbm_fetch(db.get(), as_datum(key));
		ASSERT_NE(d.dptr, nullptr) << key;
		EXPECT_EQ(as_string(d), std::string(i, 'x'));
	}
	EXPECT_EQ(walk(db.get()).size(), 100u);
}

TEST_P(NdbmBehaviour, StoreModesAndDelete)
{
	DbmHandle db = open_dbm(name);
	ASSERT_NE(db, nullptr);
	DBM *h = db.get();
	std::string k = "k", one = "one", two = "two";
	EXPECT_EQ(dbm_store(h, as_datum(k), as_datum(one), DBM_INSERT), 0);
	// An insert over an existing key returns 1 and leaves the old data, as the fetch after it
	// shows.
	EXPECT_EQ(dbm_store(h, as_datum(k), as_datum(two), DBM_INSERT), 1);
	EXPECT_EQ(as_string(dbm_fetch(h, as_datum(k))), "one");
	EXPECT_EQ(dbm_store(h, as_datum(k), as_datum(two), DBM_REPLACE), 0);
	EXPECT_EQ(as_string(dbm_fetch(h, as_datum(k))), "two");
	EXPECT_EQ(dbm_delete(h, as_datum(k)), 0);
	EXPECT_EQ(dbm_fetch(h, as_datum(k)).dptr, nullptr);
	EXPECT_EQ(dbm_delete(h, as_datum(k)), -1);
	EXPECT_EQ(dbm_error(h), 0) << "a missing key and an existing one are not errors";
}

TEST_P(NdbmBehaviour, EmptyKeysAndDataAreRecords)
{
	DbmHandle db = open_dbm(name);
	ASSERT_NE(db, nullptr);
	DBM *h = db.get();
	std::string empty, k = "k";
	ASSERT_EQ(dbm_store(h, as_datum(k), as_datum(empty), DBM_INSERT), 0);
	// A null pointer of size 0 is taken as the empty key, not refused as a missing argument.
	ASSERT_EQ(dbm_store(h, datum{nullptr, 0}, as_datum(k), DBM_INSERT), 0);
	datum d = dbm_fetch(h, as_datum(k));
	// A null dptr is how a fetch says there is no record, so empty data needs a non-null pointer
	// with size 0.
	EXPECT_NE(d.dptr, nullptr);
	EXPECT_EQ(d.dsize, 0u);
	datum first = dbm_firstkey(h);
	EXPECT_NE(first.dptr, nullptr) << "the empty key must not end the walk";
	EXPECT_EQ(first.dsize, 0u);
	EXPECT_EQ(as_string(dbm_fetch(h, first)), "k");
	EXPECT_EQ(walk(h), (std::vector<std::string>{"", "k"}));
}

TEST_P(NdbmBehaviour, WalkIsInByteOrder)
{
	// Bytes compare as unsigned, so 0x7f comes before 0x80, and a prefix comes before any longer
	// key. The keys holding zero bytes are built with explicit sizes, since a plain literal would
	// end at its first zero.
	const std::vector<std::string> sorted = {
		std::string(),
		std::string(1, '\0'),
		std::string("\0\0", 2),
		std::string("\0a", 2),
		"A",
		"a",
		"ab",
		"abc",
		"b",
		"\x7f",
		"\x80",
		"\xff",
		"\xff\xff",
	};
	DbmHandle db = open_dbm(name);
	ASSERT_NE(db, nullptr);
	// Stored last key first, so that a walk in order of insertion cannot pass for one in key
	// order.
	for (auto it = sorted.rbegin(); it != sorted.rend(); ++it)
		ASSERT_EQ(dbm_store(db.get(), as_datum(*it), as_datum(*it), DBM_INSERT), 0);
	EXPECT_EQ(walk(db.get()), sorted);
	for (const std::string &k : sorted)
		EXPECT_EQ(as_string(dbm_fetch(db.get(), as_datum(k))), k);
}

class NdbmWalk : public NdbmBehaviour {
protected:
	DbmHandle db;
	DBM *h = nullptr;
	// A fatal failure here keeps the test body from running, so the tests use h without checking
	// it.
	void SetUp() override
	{
		NdbmBehaviour::SetUp();
		db = open_dbm(name);
		ASSERT_NE(db, nullptr);
		h = db.get();
		// The gaps between these letters leave room for tests to store b or d between existing
		// keys.
		for (const char *k : {"a", "c", "e", "g"})
			ASSERT_EQ(dbm_store(h, as_datum(k), as_datum(std::string(k) + "-data"), DBM_INSERT), 0);
	}
};

TEST_P(NdbmWalk, FetchEachKeyItReturns)
{
	for (datum k = dbm_firstkey(h); k.dptr != nullptr; k = dbm_nextkey(h)) {
		std::string key = as_string(k);
		EXPECT_EQ(as_string(dbm_fetch(h, k)), key + "-data");
	}
}

// A fetch of the key the walk just returned may be answered from what the
// walk read; what the handle did since must show in it.
TEST_P(NdbmWalk, FetchOfTheWalkedKeySeesTheHandlesOwnChanges)
{
	struct Case {
		const char *what;
		std::function<void(DBM *)> change;
		const char *expected;  // null: no record
	};
	// Each change comes between the walk step that returns c and the fetch of c. The last case
	// stores a key that begins with c, which must neither hide c nor be taken for it.
	const Case cases[] = {
		{"nothing", [](DBM *) {}, "c-data"},
		{"replaced", [](DBM *d) { ASSERT_EQ(dbm_store(d, as_datum("c"), as_datum("c-new"), DBM_REPLACE), 0); },
			"c-new"},
		{"deleted", [](DBM *d) { ASSERT_EQ(dbm_delete(d, as_datum("c")), 0); }, nullptr},
		{"a longer key stored",
			[](DBM *d) { ASSERT_EQ(dbm_store(d, as_datum("cc"), as_datum("x"), DBM_INSERT), 0); },
			"c-data"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// Puts c back after a case that replaced or deleted it. The delete of cc goes unchecked
		// because a missing key gives -1.
		ASSERT_EQ(dbm_store(h, as_datum("c"), as_datum("c-data"), DBM_REPLACE), 0);
		dbm_delete(h, as_datum("cc"));
		EXPECT_EQ(as_string(dbm_firstkey(h)), "a");
		EXPECT_EQ(as_string(dbm_nextkey(h)), "c");
		c.change(h);
		datum got = dbm_fetch(h, as_datum("c"));
		if (c.expected == nullptr)
			EXPECT_EQ(got.dptr, nullptr);
		else
			EXPECT_EQ(as_string(got), c.expected);
		EXPECT_EQ(dbm_fetch(h, as_datum("cc")).dptr != nullptr, std::string(c.what) == "a longer key stored");
		// The key after the cursor may have been read ahead already; its fetch must give its own
		// data and not the cursor's.
		EXPECT_EQ(as_string(dbm_fetch(h, as_datum("e"))), "e-data");
	}
}

TEST_P(NdbmWalk, DeleteEachKeyItReturns)
{
	std::vector<std::string> seen;
	// Each step starts from a key that no longer exists, so the walk has to go on to the next key
	// above it.
	for (datum k = dbm_firstkey(h); k.dptr != nullptr; k = dbm_nextkey(h)) {
		seen.push_back(as_string(k));
		ASSERT_EQ(dbm_delete(h, k), 0);
	}
	EXPECT_EQ(seen, (std::vector<std::string>{"a", "c", "e", "g"}));
	EXPECT_EQ(dbm_firstkey(h).dptr, nullptr);
}

TEST_P(NdbmWalk, StoreUnderTheKeyItReturned)
{
	for (datum k = dbm_firstkey(h); k.dptr != nullptr; k = dbm_nextkey(h)) {
		// The new data is built before the store, while k still points at the key the walk
		// returned.
		std::string data = as_string(k) + "-new";
		ASSERT_EQ(dbm_store(h, k, as_datum(data), DBM_REPLACE), 0);
	}
	EXPECT_EQ(as_string(dbm_fetch(h, as_datum("e"))), "e-new");
	EXPECT_EQ(walk(h).size(), 4u);
}

TEST_P(NdbmWalk, CallsDuringAWalkDoNotRestartIt)
{
	EXPECT_EQ(as_string(dbm_firstkey(h)), "a");
	EXPECT_EQ(as_string(dbm_nextkey(h)), "c");
	// Fetching a key other than the cursor's must leave the cursor on c. Of the changes that
	// follow, b lies behind it and is not returned, d lies ahead and is, and e is gone, so the
	// walk goes on d, g, end.
	dbm_fetch(h, as_datum("a"));
	ASSERT_EQ(dbm_store(h, as_datum("b"), as_datum("before the cursor"), DBM_INSERT), 0);
	ASSERT_EQ(dbm_store(h, as_datum("d"), as_datum("after the cursor"), DBM_INSERT), 0);
	ASSERT_EQ(dbm_delete(h, as_datum("e")), 0);
	EXPECT_EQ(as_string(dbm_nextkey(h)), "d");
	EXPECT_EQ(as_string(dbm_nextkey(h)), "g");
	EXPECT_EQ(dbm_nextkey(h).dptr, nullptr);
	EXPECT_EQ(as_string(dbm_firstkey(h)), "a") << "firstkey starts the walk again";
}

TEST_P(NdbmWalk, DeletingTheCursorKeySkipsNothing)
{
	EXPECT_EQ(as_string(dbm_firstkey(h)), "a");
	EXPECT_EQ(as_string(dbm_nextkey(h)), "c");
	ASSERT_EQ(dbm_delete(h, as_datum("c")), 0);
	EXPECT_EQ(as_string(dbm_nextkey(h)), "e");
}

TEST_P(NdbmWalk, NextkeyWithoutAWalkBeginsAtTheFirstKey)
{
	// With no walk begun, the first step acts as dbm_firstkey; the second must go on from a and
	// not begin again.
	EXPECT_EQ(as_string(dbm_nextkey(h)), "a");
	EXPECT_EQ(as_string(dbm_nextkey(h)), "c");
}

// Long enough for the walk to read ahead many times over.
TEST_P(NdbmBehaviour, LongWalkSeesItsOwnStoresAndDeletes)
{
	DbmHandle db = open_dbm(name);
	ASSERT_NE(db, nullptr);
	DBM *h = db.get();
	// What the database should hold. std::map orders its string keys by unsigned bytes, the same
	// order a walk gives, so the two can be compared directly at the end.
	std::map<std::string, std::string> model;
	for (int i = 0; i < GetParam().long_walk_records; i++) {
		char key[16];
		// Zero padding makes key order follow the numbers: k0002 comes before k0010.
		snprintf(key, sizeof key, "k%04d", i);
		model[key] = std::string(i % 500, 'd');
		ASSERT_EQ(dbm_store(h, as_datum(key), as_datum(model[key]), DBM_INSERT), 0);
	}
	std::vector<std::string> seen;
	int step = 0;
	for (datum k = dbm_firstkey(h); k.dptr != nullptr; k = dbm_nextkey(h), step++) {
		std::string key = as_string(k);
		seen.push_back(key);
		ASSERT_EQ(model.count(key), 1u) << key;
		if (step % 7 == 3) {
			// Right after the cursor: the walk must return it next.
			std::string after = key + "+";
			// At step 3 the cursor is k0003, and k0003+ sorts above it but below k0004, so step 4
			// must return it.
			model[after] = "new";
			ASSERT_EQ(dbm_store(h, as_datum(after), as_datum("new"), DBM_INSERT), 0);
		}
		// Deletes the key two places ahead, which the walk may already have read. At step 5 the
		// cursor is k0004, since step 4 gave k0003+, so k0006 goes and k0005 stays.
		if (step % 11 == 5) {
			auto ahead = std::next(model.find(key));
			// The first test guards the second: near the end of the walk there may be no next key
			// to step from.
			if (ahead != model.end() && std::next(ahead) != model.end()) {
				// A copy, because the erase frees the map's own key.
				std::string gone = std::next(ahead)->first;
				model.erase(gone);
				ASSERT_EQ(dbm_delete(h, as_datum(gone)), 0);
			}
		}
		if (step % 13 == 0) {
			// At step 52 a store has just been made (52 % 7 is 3), so k is handed back after
			// another call on the handle.
			ASSERT_EQ(as_string(dbm_fetch(h, k)), model[key]);
		}
	}
	std::vector<std::string> all;
	for (const auto &[key, data] : model)
		all.push_back(key);
	// Equality shows that stored keys were returned, deleted ones were not, and none was skipped,
	// repeated or out of order.
	EXPECT_EQ(seen, all);
}

TEST_P(NdbmBehaviour, ErrorIndicatorIsSetByFailuresAndCleared)
{
	DbmHandle db = open_dbm(name);
	ASSERT_NE(db, nullptr);
	DBM *h = db.get();
	EXPECT_EQ(dbm_error(h), 0);
	DBT key = {nullptr, 0}, data;
	errno = 0;
	// No walk direction has this number, so the call must fail with EINVAL and set the indicator.
	EXPECT_EQ(h->seq(h, &key, &data, 12345), -1);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_NE(dbm_error(h), 0);
	EXPECT_EQ(dbm_fetch(h, as_datum("x")).dptr, nullptr);
	EXPECT_NE(dbm_error(h), 0) << "only dbm_clearerr clears it";
	EXPECT_EQ(dbm_clearerr(h), 0);
	EXPECT_EQ(dbm_error(h), 0);
	for (unsigned int flags : {1u, unsigned(DB_SEQ_FIRST), unsigned(DB_PUT_NOOVERWRITE)})
		EXPECT_EQ(h->get(h, &key, &data, flags), -1);
	EXPECT_EQ(h->del(h, &key, DB_SEQ_NEXT), -1);
	EXPECT_EQ(h->put(h, &key, &data, 1), -1);
	EXPECT_EQ(errno, EINVAL);
}

// A group is seen by other handles all at once, when it is committed.
TEST_P(NdbmBehaviour, SyncAndGroups)
{
	DbmHandle db = open_dbm(name);
	ASSERT_NE(db, nullptr);
	DbmHandle other = open_dbm(name, O_RDONLY);
	ASSERT_NE(other, nullptr);
	DBM *h = db.get();
	EXPECT_EQ(h->sync(h, 0), 0);
	ASSERT_EQ(db_begin(h), 0);
	errno = 0;
	EXPECT_EQ(db_begin(h), -1) << "groups do not nest";
	EXPECT_EQ(errno, EINVAL);
	for (int i = 0; i < 100; i++)
		ASSERT_EQ(dbm_store(h, as_datum(std::to_string(i)), as_datum("x"), DBM_INSERT), 0);
	EXPECT_EQ(as_string(dbm_fetch(h, as_datum("99"))), "x");
	// The writer sees its own uncommitted record; the other handle must not.
	EXPECT_EQ(dbm_fetch(other.get(), as_datum("99")).dptr, nullptr);
	ASSERT_EQ(db_commit(h), 0);
	EXPECT_EQ(as_string(dbm_fetch(other.get(), as_datum("99"))), "x");
	errno = 0;
	EXPECT_EQ(db_commit(h), -1) << "no group is open";
	EXPECT_EQ(errno, EINVAL);
	ASSERT_EQ(db_begin(h), 0);
	ASSERT_EQ(dbm_store(h, as_datum("in"), as_datum("closed"), DBM_INSERT), 0);
	// Closes the handle with its group still open: the 100 records committed before and this one
	// make 101.
	db.reset();
	EXPECT_EQ(walk(other.get()).size(), 101u) << "a close commits the group";
}

// db_begin on a read-only handle begins a read group: until it ends, its
// fetches and walk steps see the database as it was when db_begin
// returned, while another handle goes on writing without waiting.  An
// engine without read groups refuses with EPERM.
TEST_P(NdbmBehaviour, AReadGroupSeesTheDatabaseAsItWasWhenItBegan)
{
	DbmHandle writer = open_dbm(name);
	ASSERT_NE(writer, nullptr);
	DBM *w = writer.get();
	// With no waiting, a store held up by the reader's group fails at once instead of succeeding
	// late. An engine may lack the setting, but only with ENOTSUP.
	if (db_set_wait(w, 0) != 0) {
		ASSERT_EQ(errno, ENOTSUP);
	}
	for (int i = 0; i < 50; i++)
		ASSERT_EQ(dbm_store(w, as_datum("k" + std::to_string(i)), as_datum("before"), DBM_INSERT), 0);
	DbmHandle reader = open_dbm(name, O_RDONLY);
	ASSERT_NE(reader, nullptr);
	DBM *r = reader.get();
	EXPECT_EQ(as_string(dbm_firstkey(r)), "k0");
	errno = 0;
	if (!GetParam().read_groups) {
		EXPECT_EQ(db_begin(r), -1);
		EXPECT_EQ(errno, EPERM);
		return;
	}
	ASSERT_EQ(db_begin(r), 0) << std::strerror(errno);
	// Stored after db_begin returned and before the group's first read.
	ASSERT_EQ(dbm_store(w, as_datum("late"), as_datum("x"), DBM_INSERT), 0);
	// Starts at 1 because the walk has already returned k0; the 49 keys still to come all change
	// under the reader.
	for (int i = 1; i < 50; i++)
		ASSERT_EQ(dbm_store(w, as_datum("k" + std::to_string(i)), as_datum("after"), DBM_REPLACE), 0);
	EXPECT_EQ(dbm_fetch(r, as_datum("late")).dptr, nullptr);
	std::vector<std::string> rest;
	for (datum k = dbm_nextkey(r); k.dptr != nullptr; k = dbm_nextkey(r)) {
		rest.push_back(as_string(k));
		EXPECT_EQ(as_string(dbm_fetch(r, k)), "before") << rest.back();
	}
	EXPECT_EQ(dbm_error(r), 0);
	// A walk that saw the writer's late key would count 50, as it sorts after every k key.
	EXPECT_EQ(rest.size(), 49u) << "the walk begun before the group goes on in its snapshot";
	errno = 0;
	EXPECT_LT(dbm_store(r, as_datum("k1"), as_datum("mine"), DBM_REPLACE), 0);
	EXPECT_EQ(errno, EPERM);
	dbm_clearerr(r);
	EXPECT_EQ(as_string(dbm_fetch(r, as_datum("k1"))), "before") << "a refused store leaves the group as it is";
	errno = 0;
	EXPECT_EQ(db_begin(r), -1) << "groups do not nest";
	EXPECT_EQ(errno, EINVAL);
	dbm_clearerr(r);
	// The refused store and the refused second db_begin left the group open, so this commit still
	// has one to end.
	ASSERT_EQ(db_commit(r), 0);
	EXPECT_EQ(as_string(dbm_fetch(r, as_datum("late"))), "x");
	EXPECT_EQ(as_string(dbm_fetch(r, as_datum("k1"))), "after");

	ASSERT_EQ(db_begin(r), 0);
	EXPECT_EQ(as_string(dbm_fetch(r, as_datum("late"))), "x");
	ASSERT_EQ(dbm_delete(w, as_datum("late")), 0);
	// The writer's delete stays hidden until the group ends.
	EXPECT_EQ(as_string(dbm_fetch(r, as_datum("late"))), "x");
	ASSERT_EQ(db_rollback(r), 0) << "db_rollback ends a read group too";
	EXPECT_EQ(dbm_fetch(r, as_datum("late")).dptr, nullptr);
	errno = 0;
	EXPECT_EQ(db_commit(r), -1);
	EXPECT_EQ(errno, EINVAL);
}

TEST_P(NdbmBehaviour, ReadOnlyHandlesRefuseWritesAndReadWork)
{
	{
		DbmHandle db = open_dbm(name);
		ASSERT_NE(db, nullptr);
		ASSERT_EQ(dbm_store(db.get(), as_datum("k"), as_datum("v"), DBM_INSERT), 0);
	}
	DbmHandle db = open_dbm(name, O_RDONLY);
	ASSERT_NE(db, nullptr);
	errno = 0;
	EXPECT_LT(dbm_store(db.get(), as_datum("k"), as_datum("w"), DBM_REPLACE), 0);
	EXPECT_EQ(errno, EPERM);
	EXPECT_NE(dbm_error(db.get()), 0);
	// Cleared so that the check after the delete sees the delete's own failure.
	dbm_clearerr(db.get());
	errno = 0;
	EXPECT_EQ(dbm_delete(db.get(), as_datum("k")), -1);
	EXPECT_EQ(errno, EPERM);
	EXPECT_NE(dbm_error(db.get()), 0);
	// Reads go on working while the indicator is still set from the refused delete.
	EXPECT_EQ(as_string(dbm_fetch(db.get(), as_datum("k"))), "v");
	EXPECT_EQ(walk(db.get()), std::vector<std::string>{"k"});
}

INSTANTIATE_TEST_SUITE_P(Engines, NdbmBehaviour, testing::ValuesIn(engines_under_test()), engine_name);
// A derived fixture is a suite of its own: this runs only the NdbmWalk tests, and without it they
// would have no engines to run on.
INSTANTIATE_TEST_SUITE_P(Engines, NdbmWalk, testing::ValuesIn(engines_under_test()), engine_name);

}  // namespace
