// SPDX-License-Identifier: MIT
// The kit's slot template (engine_slots.h) over an engine of a few lines
// that keeps its records in a map and counts what the kit asks of it: the
// order of the checks, which errno each refusal gets, the group rule, the
// read-ahead rule, the exception guard, the failure the handle keeps,
// fork() and the end of an open.
#include "../../lib/libc/db/kit/engine_slots.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

// What the engine below was asked to do, for the tests to look at.
struct Asked {
	int calls = 0;      // engine calls the kit let through
	int undone = 0;     // undo_group
	int dropped = 0;    // drop_read_ahead
	int legal = 0;      // assert_legal
	int discarded = 0;  // discard
	int abandoned = 0;  // abandon
};
// Shared by every handle in the process and cleared by SetUp(). A forked child counts in its own
// copy.
Asked asked;

// What the next engine call does instead of its work.
enum class Next { work, fail_eio, throw_bad_alloc, throw_other };
// Good for one call: work() takes it and puts Next::work back.
Next next_call = Next::work;

// The engine under test. Its record calls go through work() before they touch the map, so a
// failure or exception asked for through next_call leaves the records as they were. The kit wraps
// these methods in the slots of map_engine, and the tests call the slots, then look at this state
// and at asked.
struct MapDb : EngineHandle {
	static constexpr const char *scheme = "kit-test";
	// Makes the kit refuse DB_PUBLISH_REPLACE with ENOTSUP before publish() is reached.
	static constexpr bool publish_replaces = false;

	// The transparent std::less<> lets find() and lower_bound() take a string_view without
	// building a string.
	std::map<std::string, std::string, std::less<>> records, before_group;
	std::map<std::string, std::string>::const_iterator cursor;
	bool walking = false;
	bool staging = false;
	std::string data_out;

	size_t key_limit() const noexcept { return 8; }
	// Key and data share 16 bytes: the key "k" leaves 15 for its data. The limits are small so
	// that a short literal or buffer can exceed them.
	size_t data_limit(size_t key_size) const noexcept { return 16 - key_size; }
	// "toolarge" is exactly 8 bytes, so it passes key_limit() and is refused here, which shows
	// that the kit asks the engine as well.
	int fits(std::string_view key, size_t, bool) const noexcept { return key == "toolarge" ? E2BIG : 0; }
	void assert_legal() const noexcept { asked.legal++; }
	void drop_read_ahead() noexcept { asked.dropped++; }
	void undo_group() noexcept
	{
		asked.undone++;
		// Takes back every change since begin(), but leaves the group open: a failed group stays
		// until commit() or rollback() ends it.
		records = before_group;
	}
	bool is_staged() const noexcept { return staging; }

	// Counts the call, and fails or throws as next_call says.
	Outcome work() const
	{
		asked.calls++;
		Next now = next_call;
		// Put back before the throw or return, so that the call after a failure does its work
		// again.
		next_call = Next::work;
		if (now == Next::throw_bad_alloc)
			throw std::bad_alloc();
		if (now == Next::throw_other)
			throw std::runtime_error("test");
		return now == Next::fail_eio ? Outcome::failed(EIO, "the test's failure") : Outcome::done();
	}

	Outcome get(std::string_view key, DBT &data)
	{
		if (Outcome o = work(); !o.ok())
			return o;
		auto it = records.find(key);
		if (it == records.end())
			return Outcome::none();
		// The caller gets a pointer into this copy, not into the map: it outlasts a change to the
		// record, until the next get() that finds one.
		data_out = it->second;
		data = DBT{data_out.data(), data_out.size()};
		return Outcome::done();
	}
	Outcome put(std::string_view key, std::string_view data, bool insert_only)
	{
		if (Outcome o = work(); !o.ok())
			return o;
		// "None" is not a failure: the slot returns 1 for it, the errno stays out of it, and an
		// open group goes on.
		if (insert_only && records.count(std::string(key)))
			return Outcome::none();
		records[std::string(key)] = data;
		return Outcome::done();
	}
	Outcome del(std::string_view key)
	{
		if (Outcome o = work(); !o.ok())
			return o;
		return Outcome::found(records.erase(std::string(key)) != 0);
	}
	Outcome hand_out(DBT &key, DBT &data)
	{
		if (cursor == records.end())
			return Outcome::none();
		// No copy here: the pointers lead into the map's own node, and are good while that record
		// stays. The cast is there because a DBT has no const pointer.
		key = DBT{const_cast<char *>(cursor->first.data()), cursor->first.size()};
		data = DBT{const_cast<char *>(cursor->second.data()), cursor->second.size()};
		return Outcome::done();
	}
	Outcome first(DBT &key, DBT &data)
	{
		if (Outcome o = work(); !o.ok())
			return o;
		cursor = records.begin();
		walking = true;
		return hand_out(key, data);
	}
	Outcome next(DBT &key, DBT &data)
	{
		// A walk not yet started begins at the first record, and first() then counts the call, so
		// it is counted once.
		if (!walking)
			return first(key, data);
		if (Outcome o = work(); !o.ok())
			return o;
		++cursor;
		return hand_out(key, data);
	}
	Outcome seek(std::string_view key, DBT &found_key, DBT &found_data)
	{
		if (Outcome o = work(); !o.ok())
			return o;
		// The first key not less than the one asked for: with "a" and "c" stored, a seek for "b"
		// finds "c". Later next() calls go on from there.
		cursor = records.lower_bound(key);
		walking = true;
		return hand_out(found_key, found_data);
	}
	Outcome sync() { return work(); }
	Outcome descriptor(int &fd)
	{
		fd = 7;
		return work();
	}
	Outcome begin()
	{
		if (Outcome o = work(); !o.ok())
			return o;
		// A copy of the whole map, taken before any store of the group, for undo_group() and
		// rollback() to put back.
		before_group = records;
		group.begin();
		return Outcome::done();
	}
	Outcome commit()
	{
		// Counts the call and uses up next_call, but a returned failure is ignored: the result is
		// what group.end() gives, the errno that failed the group or 0.
		static_cast<void>(work());
		return Outcome::of_errno(group.end(), "the group's commit");
	}
	Outcome rollback()
	{
		static_cast<void>(work());
		records = before_group;
		group.end();
		return Outcome::done();
	}
	Outcome check() { return work(); }
	Outcome info(struct db_info &out)
	{
		out.records = records.size();
		return work();
	}
	Outcome compact() { return work(); }

	static DB *open(const char *name, int flags, mode_t) noexcept
	{
		// The first function makes the handle and the second fills it in. When the second fails,
		// as for the names "refused" and "thrown", the handle goes to discard() and the caller
		// gets null.
		return open_handle<MapDb>([] { return new MapDb; },
			[&](MapDb &h) {
				h.name = name;
				if (std::string_view(name) == "refused")
					refuse_open(EACCES, "the test's refusal");
				if (std::string_view(name) == "thrown")
					throw std::runtime_error("test");
				h.readonly = (flags & O_ACCMODE) == O_RDONLY;
			});
	}
	static DB *open_staged(const char *name, mode_t mode) noexcept
	{
		DB *db = open(name, O_RDWR, mode);
		// Set only once the open has succeeded; the kit reads it through is_staged() and refuses
		// to publish a handle without it.
		if (db != nullptr)
			handle_of<MapDb>(db).staging = true;
		return db;
	}
	// Owns the handle from here, as close(), abandon() and discard() do: each deletes it, so
	// exactly one of them may run for a handle.
	static int publish(MapDb *h, unsigned int) noexcept
	{
		delete h;
		return 0;
	}
	static int close(MapDb *h) noexcept
	{
		// The group's errno is read before the delete, as the group is part of the handle.
		int err = h->group.open() ? h->group.end() : 0;
		delete h;
		return err;
	}
	static void abandon(MapDb *h) noexcept
	{
		asked.abandoned++;
		delete h;
	}
	static void discard(MapDb *h) noexcept
	{
		asked.discarded++;
		delete h;
	}
};

constexpr db_engine map_engine = EngineSlots<MapDb>::table();

// A handle on the engine, closed at the end of the test.
class Handle {
public:
	explicit Handle(int flags = O_RDWR, const char *name = "db") : db_(map_engine.open(name, flags, 0600)) {}
	~Handle()
	{
		if (db_ != nullptr)
			db_->close(db_);
	}
	Handle(const Handle &) = delete;
	Handle &operator=(const Handle &) = delete;
	DB *db() const { return db_; }
	MapDb &state() const { return handle_of<MapDb>(db_); }
	// Leaves null behind, so that the destructor does not close a handle the caller has closed
	// itself.
	DB *release() { return std::exchange(db_, nullptr); }

	int put(const char *key, const char *data, unsigned flags = 0) const
	{
		DBT k{const_cast<char *>(key), std::strlen(key)}, d{const_cast<char *>(data), std::strlen(data)};
		return db_->put(db_, &k, &d, flags);
	}
	int get(const char *key) const
	{
		DBT k{const_cast<char *>(key), std::strlen(key)}, d{};
		return db_->get(db_, &k, &d, 0);
	}
	int del(const char *key, unsigned flags = 0) const
	{
		DBT k{const_cast<char *>(key), std::strlen(key)};
		return db_->del(db_, &k, flags);
	}

private:
	DB *db_;
};

// The status and errno of a call.
struct Result {
	int status;
	int err;
	bool operator==(const Result &) const = default;
};
template <class Call>
Result result_of(Call &&call)
{
	// Cleared first, so that a call which fails without setting errno shows 0 and not an older
	// value. On status 0 or 1 errno says nothing and is reported as 0.
	errno = 0;
	int status = call();
	return {status, status < 0 ? errno : 0};
}
void PrintTo(const Result &r, std::ostream *os)
{
	*os << "status " << r.status << ", errno " << r.err;
}

class EngineSlotsTest : public testing::Test {
protected:
	void SetUp() override
	{
		// Both are globals, so a count or an unused failure from one test would otherwise reach
		// the next.
		asked = {};
		next_call = Next::work;
	}
};

TEST_F(EngineSlotsTest, TheTableNamesEachCallInItsPlace)
{
	EXPECT_STREQ(map_engine.scheme, "kit-test");
	EXPECT_EQ(map_engine.size, sizeof(db_engine));
	EXPECT_NE(map_engine.compact, nullptr);
	EXPECT_NE(map_engine.open_staged, nullptr);
	EXPECT_NE(map_engine.publish, nullptr);
	// MapDb has no salvage(), and the table leaves null for a call the engine lacks.
	EXPECT_EQ(map_engine.salvage, nullptr);
	Handle h;
	ASSERT_NE(h.db(), nullptr);
	EXPECT_EQ(h.db()->type, DB_BTREE);
	EXPECT_EQ(h.db()->close, map_engine.close);
	// internal holds a pointer to the base class, hence the cast before the two are compared.
	EXPECT_EQ(h.db()->internal, static_cast<db_state *>(&h.state()));
	// Each slot does its own call.
	EXPECT_EQ(h.put("k", "v"), 0);
	EXPECT_EQ(h.get("k"), 0);
	EXPECT_EQ(h.get("x"), 1);
	EXPECT_EQ(h.del("x"), 1);
	EXPECT_EQ(h.del("k"), 0);
	EXPECT_EQ(h.db()->fd(h.db()), 7);
	EXPECT_EQ(h.db()->sync(h.db(), 0), 0);
	// One put, two gets, two deletes, fd and sync; the open does not go through work().
	EXPECT_EQ(asked.calls, 7);
}

// Every refusal, on a handle whose state gives the case: the errno, and
// whether the engine was called.
TEST_F(EngineSlotsTest, EachRefusalHasTheErrnoOfItsStepAndCallsNoEngine)
{
	Handle rw, ro(O_RDONLY);
	// 32 bytes: over the key limit of 8, and over the 15 that the key "k" leaves for data.
	char big[32] = {};
	DBT key{const_cast<char *>("k"), 1}, none{nullptr, 3}, huge{big, sizeof big}, out{};
	struct Case {
		const char *what;
		const Handle &h;
		std::function<int(DB *)> call;
		Result expected;
	} cases[] = {
		{"fetch, bad flags", rw, [&](DB *db) { return db->get(db, &key, &out, 1); }, {-1, EINVAL}},
		{"fetch, null key bytes", rw, [&](DB *db) { return db->get(db, &none, &out, 0); }, {-1, EINVAL}},
		{"fetch, key too long", rw, [&](DB *db) { return db->get(db, &huge, &out, 0); }, {-1, E2BIG}},
		{"store, bad flags", rw, [&](DB *db) { return db->put(db, &key, &key, 99); }, {-1, EINVAL}},
		{"store, data too long", rw, [&](DB *db) { return db->put(db, &key, &huge, 0); }, {-1, E2BIG}},
		{"store, read-only", ro, [&](DB *db) { return db->put(db, &key, &key, 0); }, {-1, EPERM}},
		// The arguments come before the read-only check.
		{"store, read-only, bad flags", ro, [&](DB *db) { return db->put(db, &key, &key, 99); }, {-1, EINVAL}},
		{"store, read-only, too long", ro, [&](DB *db) { return db->put(db, &huge, &key, 0); }, {-1, E2BIG}},
		{"delete, bad flags", rw, [&](DB *db) { return db->del(db, &key, 1); }, {-1, EINVAL}},
		{"delete, read-only", ro, [&](DB *db) { return db->del(db, &key, 0); }, {-1, EPERM}},
		{"walk, bad flags", rw, [&](DB *db) { return db->seq(db, &out, &out, 0); }, {-1, EINVAL}},
		{"sync, bad flags", rw, [&](DB *db) { return db->sync(db, 1); }, {-1, EINVAL}},
		{"seek, null key", rw, [&](DB *db) { return map_engine.seek(db, nullptr, &out, &out); }, {-1, EINVAL}},
		{"seek, key too long", rw, [&](DB *db) { return map_engine.seek(db, &huge, &out, &out); }, {-1, E2BIG}},
		{"commit, no group", rw, [&](DB *db) { return map_engine.commit(db); }, {-1, EINVAL}},
		{"rollback, no group", rw, [&](DB *db) { return map_engine.rollback(db); }, {-1, EINVAL}},
		{"compact, read-only", ro, [&](DB *db) { return map_engine.compact(db); }, {-1, EPERM}},
		{"info, null", rw, [&](DB *db) { return map_engine.info(db, nullptr); }, {-1, EINVAL}},
		{"publish, not staged", rw, [&](DB *db) { return map_engine.publish(db, 0); }, {-1, EINVAL}},
	};
	for (const Case &c : cases) {
		asked.calls = 0;
		// The cases share two handles, so the mark of the last refusal is cleared; otherwise a
		// call that recorded nothing would pass.
		c.h.state().failed = 0;
		EXPECT_EQ(result_of([&] { return c.call(c.h.db()); }), c.expected) << c.what;
		EXPECT_EQ(asked.calls, 0) << c.what;
		EXPECT_EQ(c.h.state().failed, 1) << c.what;
		EXPECT_EQ(c.h.state().failure.error, c.expected.err) << c.what;
		EXPECT_EQ(c.h.state().failure.where, "db") << c.what;
	}
	// The engine's own limit, after the kit's.
	EXPECT_EQ(result_of([&] { return rw.put("toolarge", "v"); }), (Result{-1, E2BIG}));
	EXPECT_EQ(result_of([&] { return rw.del("toolarge"); }), (Result{-1, E2BIG}));
}

TEST_F(EngineSlotsTest, AFailedGroupStopsRecordCallsAlone)
{
	Handle h;
	// Stored before the group, so it must outlive the undo; the get at the end looks for it.
	ASSERT_EQ(h.put("a", "1"), 0);
	ASSERT_EQ(map_engine.begin(h.db()), 0);
	// A second begin is refused without failing the open group: the put after it still succeeds.
	EXPECT_EQ(result_of([&] { return map_engine.begin(h.db()); }), (Result{-1, EINVAL}));
	ASSERT_EQ(h.put("b", "2"), 0);
	next_call = Next::fail_eio;
	EXPECT_EQ(result_of([&] { return h.put("c", "3"); }), (Result{-1, EIO}));
	EXPECT_EQ(asked.undone, 1);
	// "b" is gone at the moment the put of "c" fails, not only when the group ends.
	EXPECT_EQ(h.state().records.count("b"), 0u);
	DBT key{const_cast<char *>("a"), 1}, out{};
	asked.calls = 0;
	EXPECT_EQ(result_of([&] { return h.get("a"); }), (Result{-1, ECANCELED}));
	EXPECT_EQ(result_of([&] { return h.put("a", "x"); }), (Result{-1, ECANCELED}));
	EXPECT_EQ(result_of([&] { return h.del("a"); }), (Result{-1, ECANCELED}));
	EXPECT_EQ(result_of([&] { return h.db()->seq(h.db(), &out, &out, DB_SEQ_FIRST); }), (Result{-1, ECANCELED}));
	EXPECT_EQ(result_of([&] { return map_engine.seek(h.db(), &key, &out, &out); }), (Result{-1, ECANCELED}));
	// The five refusals above never reached the engine, and the group was not undone again.
	EXPECT_EQ(asked.calls, 0);
	EXPECT_EQ(asked.undone, 1);
	// Calls that are not record calls go on.
	EXPECT_EQ(h.db()->sync(h.db(), 0), 0);
	EXPECT_EQ(map_engine.set_wait(h.db(), 10), 0);
	EXPECT_EQ(h.state().wait_ms, 10u);
	// Refused because a group is open, not because it failed: EINVAL, where a record call gets
	// ECANCELED.
	EXPECT_EQ(result_of([&] { return map_engine.compact(h.db()); }), (Result{-1, EINVAL}));
	// The commit reports the EIO that failed the group, not the ECANCELED of the calls after it,
	// and still ends the group, so that record calls work again.
	EXPECT_EQ(result_of([&] { return map_engine.commit(h.db()); }), (Result{-1, EIO}));
	EXPECT_FALSE(h.state().group.open());
	EXPECT_EQ(h.get("a"), 0);
}

TEST_F(EngineSlotsTest, AStoreRefusedForItsArgumentsFailsAWriteGroupButNotAReadGroup)
{
	Handle rw, ro(O_RDONLY);
	ASSERT_EQ(map_engine.begin(rw.db()), 0);
	EXPECT_EQ(result_of([&] { return rw.put("k", "v", 99); }), (Result{-1, EINVAL}));
	EXPECT_TRUE(rw.state().group.failed());
	EXPECT_EQ(asked.undone, 1);
	// Its second failure undoes nothing more.
	EXPECT_EQ(result_of([&] { return rw.put("k", "v"); }), (Result{-1, ECANCELED}));
	EXPECT_EQ(asked.undone, 1);

	// A read-only handle has no writes to undo, so a refused store leaves its group usable and the
	// commit returns 0.
	ASSERT_EQ(map_engine.begin(ro.db()), 0);
	EXPECT_EQ(result_of([&] { return ro.put("k", "v", 99); }), (Result{-1, EINVAL}));
	EXPECT_EQ(result_of([&] { return ro.put("k", "v"); }), (Result{-1, EPERM}));
	EXPECT_FALSE(ro.state().group.failed());
	EXPECT_EQ(asked.undone, 1);
	EXPECT_EQ(map_engine.commit(ro.db()), 0);
}

TEST_F(EngineSlotsTest, OnlyAWriteThatChangedTheRecordsDropsTheReadAhead)
{
	Handle h;
	EXPECT_EQ(h.put("k", "v"), 0);
	EXPECT_EQ(asked.dropped, 1);
	// The key is present, so nothing is written: status 1, and the count stays at 1, as it does
	// for the absent key and the failed put below.
	EXPECT_EQ(h.put("k", "w", DB_PUT_NOOVERWRITE), 1);
	EXPECT_EQ(h.del("x"), 1);
	next_call = Next::fail_eio;
	EXPECT_EQ(h.put("k", "w"), -1);
	EXPECT_EQ(asked.dropped, 1);
	EXPECT_EQ(h.del("k"), 0);
	EXPECT_EQ(asked.dropped, 2);
}

TEST_F(EngineSlotsTest, AnExceptionFailsTheCallAndTheFailureIsKept)
{
	Handle h;
	next_call = Next::throw_bad_alloc;
	// std::bad_alloc becomes ENOMEM; any other exception becomes EIO, with a text of the kit's own
	// in place of the exception's.
	EXPECT_EQ(result_of([&] { return h.get("k"); }), (Result{-1, ENOMEM}));
	EXPECT_EQ(h.state().failure.error, ENOMEM);
	next_call = Next::throw_other;
	EXPECT_EQ(result_of([&] { return h.put("k", "v"); }), (Result{-1, EIO}));
	EXPECT_STREQ(h.state().failure.what, "an exception inside the engine");
	next_call = Next::fail_eio;
	EXPECT_EQ(result_of([&] { return h.db()->sync(h.db(), 0); }), (Result{-1, EIO}));
	EXPECT_STREQ(h.state().failure.what, "the test's failure");
	EXPECT_EQ(h.state().failure.where, "db");
	// A call that succeeds leaves the last failure as it was.
	EXPECT_EQ(h.put("k", "v"), 0);
	EXPECT_EQ(h.state().failure.error, EIO);
}

#ifndef NDEBUG
TEST_F(EngineSlotsTest, TheLegalStatesAreAssertedAtEntryAndExit)
{
	Handle h;
	// Counted from here, as the open has already asserted once.
	int at_open = asked.legal;
	EXPECT_EQ(at_open, 1);
	EXPECT_EQ(h.put("k", "v"), 0);
	// One at entry and one at exit; begin() adds two more, which makes four.
	EXPECT_EQ(asked.legal, at_open + 2);
	EXPECT_EQ(map_engine.begin(h.db()), 0);
	EXPECT_EQ(asked.legal, at_open + 4);
	// A call refused at step 1 or 2 asserts nothing.
	EXPECT_EQ(h.get("much too long"), -1);
	EXPECT_EQ(asked.legal, at_open + 4);
}
#endif

// Runs body in a child and returns its exit status.
int in_child(const std::function<int()> &body)
{
	pid_t pid = fork();
	// _exit keeps the child from going on with the test run or its exit handlers.
	if (pid == 0)
		_exit(body());
	int status = 0;
	// -1 stands for a failed fork or a child that a signal ended, so neither can pass for the 0 a
	// test expects.
	return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(EngineSlotsTest, AHandleThatCrossedForkFailsWithEstaleAndIsAbandoned)
{
	Handle h;
	// Opened before the fork, like h, so both belong to the parent and are foreign to the child.
	DB *staged = map_engine.open_staged("db", 0600);
	ASSERT_NE(staged, nullptr);
	int status = in_child([&] {
		DBT key{const_cast<char *>("k"), 1}, out{};
		// Counts the checks that fail and becomes the child's exit status, as a failed EXPECT in
		// the child would not reach the parent.
		int wrong = 0;
		// Bad flags too: fork() comes first.
		wrong += result_of([&] { return h.db()->get(h.db(), &key, &out, 1); }) != Result{-1, ESTALE};
		wrong += result_of([&] { return h.put("k", "v"); }) != Result{-1, ESTALE};
		wrong += result_of([&] { return h.db()->sync(h.db(), 0); }) != Result{-1, ESTALE};
		wrong += result_of([&] { return h.db()->fd(h.db()); }) != Result{-1, ESTALE};
		wrong += result_of([&] { return map_engine.begin(h.db()); }) != Result{-1, ESTALE};
		wrong += result_of([&] { return map_engine.publish(staged, 0); }) != Result{-1, ESTALE};
		// publish() consumes its handle even when it fails with ESTALE, so staged is already
		// abandoned; the other calls left h alone, and none reached the engine.
		wrong += asked.abandoned != 1 || asked.calls != 0;
		DB *db = h.release();
		// Closing a foreign handle abandons it and returns 0, without the engine's own close().
		wrong += db->close(db) != 0 || asked.abandoned != 2;
		return wrong;
	});
	EXPECT_EQ(status, 0);
	// The child abandoned only its copy in memory: the parent's handle still publishes.
	EXPECT_EQ(map_engine.publish(staged, 0), 0);
}

TEST_F(EngineSlotsTest, PublishRefusesWhatTheEngineCannotDo)
{
	DB *staged = map_engine.open_staged("db", 0600);
	ASSERT_NE(staged, nullptr);
	EXPECT_EQ(result_of([&] { return map_engine.publish(staged, DB_PUBLISH_REPLACE); }), (Result{-1, ENOTSUP}));
	// The refusal above did not consume the handle, which is still staged and is published, and so
	// deleted, here.
	EXPECT_EQ(map_engine.publish(staged, 0), 0);
}

TEST_F(EngineSlotsTest, ARefusedOpenIsDiscardedAndItsFailureKeptForTheThread)
{
	errno = 0;
	EXPECT_EQ(map_engine.open("refused", O_RDWR, 0600), nullptr);
	EXPECT_EQ(errno, EACCES);
	EXPECT_EQ(asked.discarded, 1);
	EXPECT_EQ(last_open_failure().error, EACCES);
	EXPECT_STREQ(last_open_failure().what, "the test's refusal");
	EXPECT_EQ(last_open_failure().where, "refused");
	EXPECT_EQ(map_engine.open("thrown", O_RDWR, 0600), nullptr);
	EXPECT_EQ(errno, EIO);
	EXPECT_EQ(asked.discarded, 2);
	// Another thread's last failure is its own.
	int other = -1;
	// The join comes before other is read. It starts at -1, so the 0 must have come from the new
	// thread, though this one's last failure is EIO.
	std::thread([&] { other = last_open_failure().error; }).join();
	EXPECT_EQ(other, 0);
}

}  // namespace
