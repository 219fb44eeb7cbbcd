// SPDX-License-Identifier: MIT
// The history checkers on crafted histories, without a cluster: they
// must pass correct ones and name what is wrong in a stale read, a lost
// write and a write applied twice, and in loads: a record written twice,
// a load published in part, a failed load published, a lost one.
#include "history_check.h"
#include "load_check.h"

#include "../../lib/libc/db/etcd/etcd_wire.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace {

Call fetch(const std::string &key, std::optional<std::string> found, int64_t start, int64_t end)
{
	Call c;
	c.key = key;
	c.found = found.has_value();
	c.value = found.value_or("");
	c.start = start;
	c.end = end;
	return c;
}

Call write(Op op, const std::string &key, const std::string &value, int status, int64_t start, int64_t end)
{
	Call c;
	c.op = op;
	c.key = key;
	c.value = value;
	c.status = status;
	c.start = start;
	c.end = end;
	return c;
}

Call timed_out(Call c)
{
	c.unknown = true;
	c.status = -1;
	return c;
}

Event put(const std::string &key, const std::string &value, int64_t revision, int64_t created)
{
	return {key, true, value, revision, created};
}

TEST(HistoryCheck, PassesConcurrentAndTimedOutCalls)
{
	std::vector<Call> calls = {
		write(Op::insert, "k", "a", 0, 0, 10),
		fetch("k", "a", 11, 20),
		// Two overlapping replaces: a fetch may see either, then the last.
		write(Op::replace, "k", "b", 0, 21, 40),
		write(Op::replace, "k", "c", 0, 22, 41),
		fetch("k", "b", 42, 50),
		write(Op::insert, "k", "x", 1, 51, 60),
		// A timed-out delete that took effect well after its call ended.
		timed_out(write(Op::remove, "k", "", 0, 61, 70)),
		fetch("k", "b", 71, 80),
		fetch("k", std::nullopt, 81, 90),
		write(Op::remove, "k", "", 1, 91, 95),
		// A timed-out insert that never took effect.
		timed_out(write(Op::insert, "k", "y", 0, 96, 99)),
		fetch("k", std::nullopt, 100, 110),
	};
	CheckFigures figures;
	EXPECT_EQ(check_linearizable(calls, &figures), "");
	EXPECT_EQ(figures.calls, calls.size());
	std::vector<Event> events = {
		put("k", "a", 2, 2), put("k", "c", 3, 2), put("k", "b", 4, 2), {"k", false, "", 5, 0}};
	EXPECT_EQ(check_revisions(decide_unknown_stores(calls, events), events), "");
}

TEST(HistoryCheck, FindsAStaleRead)
{
	std::vector<Call> calls = {
		write(Op::replace, "k", "old", 0, 0, 10), write(Op::replace, "k", "new", 0, 20, 30),
		fetch("k", "new", 31, 40), fetch("k", "old", 41, 50),  // after a fetch that saw new
	};
	std::string found = check_linearizable(calls);
	EXPECT_NE(found.find("not linearizable"), std::string::npos) << found;
}

TEST(HistoryCheck, FindsALostWrite)
{
	std::vector<Call> calls = {
		write(Op::insert, "k", "a", 0, 0, 10), write(Op::replace, "k", "b", 0, 20, 30),
		fetch("k", "a", 40, 50),  // the final read: b is gone
	};
	EXPECT_NE(check_linearizable(calls), "");
	// The cluster's history holds no b: an acknowledged store missing.
	std::vector<Event> events = {put("k", "a", 2, 2)};
	std::string found = check_revisions(calls, events);
	EXPECT_NE(found.find("acknowledged but not"), std::string::npos) << found;
	// An acknowledged delete that deleted nothing is lost too.
	std::vector<Call> deleted = {write(Op::insert, "k", "a", 0, 0, 10), write(Op::remove, "k", "", 0, 20, 30)};
	EXPECT_NE(check_revisions(deleted, events).find("deleted 0 times"), std::string::npos);
}

TEST(HistoryCheck, FindsAWriteAppliedTwice)
{
	// A replace whose retry applied again after another process's store:
	// the value comes back.
	std::vector<Call> calls = {
		write(Op::replace, "k", "mine", 0, 0, 100),
		write(Op::replace, "k", "theirs", 0, 110, 120),
		fetch("k", "theirs", 121, 130),
		fetch("k", "mine", 131, 140),
	};
	EXPECT_NE(check_linearizable(calls), "");
	std::vector<Event> events = {put("k", "mine", 2, 2), put("k", "theirs", 3, 2), put("k", "mine", 4, 2)};
	std::string found = check_revisions(calls, events);
	EXPECT_NE(found.find("applied 2 times"), std::string::npos) << found;

	// An insert reported as refused although the cluster applied it.
	std::vector<Call> refused = {write(Op::insert, "k", "mine", 1, 0, 10)};
	EXPECT_NE(check_revisions(refused, {put("k", "mine", 2, 2)}).find("reported as not"), std::string::npos);
	// An insert applied over a record another had stored: no creation.
	std::vector<Call> over = {write(Op::replace, "k", "a", 0, 0, 10), write(Op::insert, "k", "b", 0, 20, 30)};
	EXPECT_NE(check_revisions(over, {put("k", "a", 2, 2), put("k", "b", 3, 2)}).find("did not create"),
		std::string::npos);
}

TEST(HistoryCheck, GroupsApplyAtOneRevision)
{
	Call a = write(Op::replace, "a", "ga", 0, 0, 10), b = write(Op::replace, "b", "gb", 0, 0, 10);
	a.group = b.group = "g1";
	std::vector<Call> calls = {a, b};
	EXPECT_EQ(check_revisions(calls, {put("a", "ga", 5, 5), put("b", "gb", 5, 5)}), "");
	std::string found = check_revisions(calls, {put("a", "ga", 5, 5), put("b", "gb", 6, 6)});
	EXPECT_NE(found.find("at 2 revisions"), std::string::npos) << found;
}

// A load of three records into prefix "p": its history, published whole
// as generation g.
LoadHistory loaded(bool published)
{
	EtcdKeys keys("p");
	keys.use_generation("0123456789abcdef0123456789abcdef");
	LoadHistory h;
	h.prefix = "p";
	int64_t revision = 1;
	for (int i = 0; i < 3; i++)
		h.changes.push_back({keys.record(load_key(i)), true, load_value("p", i), ++revision});
	h.changes.push_back({keys.receipt("0123456789abcdef0123456789abcdef"), true, "1+", ++revision});
	h.changes.push_back({keys.receipt("0123456789abcdef0123456789abcdef"), true, "2+", ++revision});
	if (published)
		h.changes.push_back({keys.marker(), true, "ndbm etcd 2 x g", ++revision});
	h.published = published;
	h.records = published ? 3 : 0;
	h.right = published;
	return h;
}

TEST(LoadCheck, NamesWhatIsWrongInALoad)
{
	const LoadRun succeeded{"p", true, 0}, failed{"p", true, EIO}, timed_out{"p", true, ETIMEDOUT},
		killed{"p", false, 0};
	const LoadSight absent{"p", false, 0, false}, whole{"p", true, 3, true}, part{"p", true, 2, true};
	EXPECT_EQ(check_loads({succeeded}, {absent, whole}, {loaded(true)}, 3), "");
	EXPECT_EQ(check_loads({failed}, {absent}, {loaded(false)}, 3), "");
	for (const LoadRun &unknown : {timed_out, killed}) {
		EXPECT_EQ(check_loads({unknown}, {}, {loaded(true)}, 3), "");
		EXPECT_EQ(check_loads({unknown}, {}, {loaded(false)}, 3), "");
	}

	LoadHistory twice = loaded(true);
	twice.changes.push_back(twice.changes[1]);
	EXPECT_NE(check_loads({succeeded}, {}, {twice}, 3).find("written twice"), std::string::npos);
	LoadHistory partly = loaded(true);
	partly.records = 2;
	EXPECT_NE(check_loads({succeeded}, {}, {partly}, 3).find("published with 2 of 3"), std::string::npos);
	EXPECT_NE(check_loads({succeeded}, {part}, {loaded(true)}, 3).find("a reader found 2 of 3"), std::string::npos);
	EXPECT_NE(check_loads({failed}, {}, {loaded(true)}, 3).find("failed with errno"), std::string::npos);
	EXPECT_NE(check_loads({succeeded}, {}, {loaded(false)}, 3).find("is not there"), std::string::npos);
}

}  // namespace
