// SPDX-License-Identifier: MIT
// Members taken down while clients work: each test starts a cluster of
// its own.  What is checked: every acknowledged store is there afterwards
// and whole, nothing half-stored appears, calls go on within the deadline
// while a quorum is up, fail with ETIMEDOUT within it while none is, and
// at once with ECONNREFUSED while no member is up, unless the handle
// waits (db_set_wait).
#include "etcd_cluster.h"
#include "scoped_env.h"
#include "store_stream.h"

#include "../support/dbm_handle.h"
#include "../support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int writers = 4;
constexpr milliseconds stream_time{3000};
constexpr milliseconds fault_after{800};
// What a call may take beyond the deadline: the attempt under way when
// the deadline passes runs to its own end, and the pause after a round.
constexpr long slack_ms = 1500;

long ms_since(Clock::time_point start)
{
	return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

// Each writer lists the members in another order, so the writers start
// on different members.
std::string name_for_writers(const EtcdCluster &cluster, const std::string &prefix, size_t first)
{
	std::vector<size_t> order;
	for (size_t i = 0; i < cluster.size(); i++)
		order.push_back((first + i) % cluster.size());
	return cluster.name(prefix, order);
}

bool create(const std::string &name)
{
	DbmHandle db(dbm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644));
	return db != nullptr;
}

void report(const char *test, const StoreStream &s)
{
	std::cout << "[ figures  ] " << test << ": " << s.acknowledged().size() << " stores acknowledged, "
		  << s.failed().size() << " failed, longest wait " << s.longest_wait_ms() << " ms\n";
}

TEST(EtcdFaults, LeaderKilledDuringAStreamOfStores)
{
	EtcdCluster cluster;
	TempDir logs;
	size_t leader = cluster.leader();
	ASSERT_LT(leader, cluster.size());
	std::string prefix = "stream";
	// The writers start on the leader, which then dies under them.
	std::string name = name_for_writers(cluster, prefix, leader);
	ASSERT_TRUE(create(name)) << std::strerror(errno);
	StoreStream stream(name, logs.path(), writers, stream_time);
	std::this_thread::sleep_for(fault_after);
	cluster.kill(leader);
	std::string problem = stream.finish();
	report("leader killed", stream);
	EXPECT_EQ(problem, "");
	EXPECT_LE(stream.longest_wait_ms(), etcd_deadline_ms()) << "calls did not resume in time";
	EXPECT_GT(stream.acknowledged().size(), 0u);
	EXPECT_EQ(check_stream_records(name, stream), "");

	cluster.start(leader);
	EXPECT_EQ(check_stream_records(cluster.name(prefix, {leader}), stream), "")
		<< "the restarted member serves everything";
}

TEST(EtcdFaults, StoppedMemberIsPassedOver)
{
	EtcdCluster cluster;
	TempDir logs;
	size_t leader = cluster.leader();
	ASSERT_LT(leader, cluster.size());
	std::string name = name_for_writers(cluster, "stopped", leader);
	ASSERT_TRUE(create(name)) << std::strerror(errno);
	StoreStream stream(name, logs.path(), writers, stream_time);
	std::this_thread::sleep_for(fault_after);
	cluster.signal(leader, SIGSTOP);
	std::string problem = stream.finish();
	report("member stopped", stream);
	EXPECT_EQ(problem, "");
	EXPECT_LE(stream.longest_wait_ms(), etcd_deadline_ms());
	EXPECT_EQ(check_stream_records(name, stream), "");
	cluster.signal(leader, SIGCONT);
	cluster.wait_healthy();
	EXPECT_EQ(check_stream_records(cluster.name("stopped", {leader}), stream), "");
}

TEST(EtcdFaults, WithoutAQuorumCallsFailWithinTheDeadlineAndWithoutMembersAtOnce)
{
	// Every call here waits out the deadline: a short one keeps the test short.
	ScopedEnv deadline("NDBM_ETCD_DEADLINE_MS", "1500");
	EtcdCluster cluster;
	std::string name = cluster.name("quorum");
	DbmHandle db(dbm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644));
	ASSERT_NE(db, nullptr) << std::strerror(errno);
	std::vector<std::string> kept;
	for (int i = 0; i < 20; i++) {
		kept.push_back("before" + std::to_string(i));
		ASSERT_EQ(dbm_store(db.get(), as_datum(kept.back()), as_datum(kept.back()), DBM_INSERT), 0);
	}
	cluster.kill(0);
	cluster.kill(1);

	const long bound = etcd_deadline_ms() + slack_ms;
	std::string key = "during";
	struct Call {
		const char *what;
		std::function<bool()> failed;
	};
	const Call calls[] = {
		{"dbm_store", [&] { return dbm_store(db.get(), as_datum(key), as_datum(key), DBM_INSERT) == -1; }},
		{"dbm_fetch", [&] { return dbm_fetch(db.get(), as_datum(kept[0])).dptr == nullptr; }},
		{"dbm_delete", [&] { return dbm_delete(db.get(), as_datum(kept[0])) == -1; }},
		{"dbm_firstkey", [&] { return dbm_firstkey(db.get()).dptr == nullptr; }},
		{"dbm_open", [&] { return DbmHandle(dbm_open(name.c_str(), O_RDONLY, 0)) == nullptr; }},
	};
	for (const Call &c : calls) {
		dbm_clearerr(db.get());
		errno = 0;
		Clock::time_point start = Clock::now();
		EXPECT_TRUE(c.failed()) << c.what;
		long took = ms_since(start);
		EXPECT_EQ(errno, ETIMEDOUT) << c.what << ": " << std::strerror(errno);
		EXPECT_LE(took, bound) << c.what;
		EXPECT_GE(took, etcd_deadline_ms() / 2) << c.what << " gave up long before the deadline";
		if (std::strcmp(c.what, "dbm_open") != 0) {
			EXPECT_EQ(dbm_error(db.get()), 1) << c.what;
		}
	}

	// With no member left, nothing listens: each call fails at once.
	cluster.kill(2);
	for (const Call &c : calls) {
		dbm_clearerr(db.get());
		errno = 0;
		Clock::time_point start = Clock::now();
		EXPECT_TRUE(c.failed()) << c.what;
		EXPECT_EQ(errno, ECONNREFUSED) << c.what << ": " << std::strerror(errno);
		EXPECT_LT(ms_since(start), etcd_deadline_ms() / 2) << c.what << " waited";
	}

	// A handle told to wait keeps trying while the members start again.
	dbm_clearerr(db.get());
	ASSERT_EQ(db_set_wait(db.get(), 30000), 0);
	std::thread restart([&] { cluster.start({0, 1, 2}); });
	std::string after = "after";
	EXPECT_EQ(dbm_store(db.get(), as_datum(after), as_datum(after), DBM_INSERT), 0) << std::strerror(errno);
	restart.join();
	for (const std::string &k : kept)
		EXPECT_EQ(as_string(dbm_fetch(db.get(), as_datum(k))), k);
	EXPECT_EQ(dbm_error(db.get()), 0);
}

TEST(EtcdFaults, MemberRestartedWithItsDataCatchesUp)
{
	EtcdCluster cluster;
	std::string name = cluster.name("restart");
	DbmHandle db(dbm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644));
	ASSERT_NE(db, nullptr) << std::strerror(errno);
	auto store_range = [&](int from, int to) {
		for (int i = from; i < to; i++) {
			std::string key = "r" + std::to_string(i);
			ASSERT_EQ(dbm_store(db.get(), as_datum(key), as_datum(stream_data(key)), DBM_INSERT), 0);
		}
	};
	store_range(0, 50);
	size_t leader = cluster.leader();
	ASSERT_LT(leader, cluster.size());
	size_t follower = (leader + 1) % cluster.size();
	cluster.kill(follower);
	store_range(50, 100);
	cluster.start(follower);
	// With the leader gone, the restarted member is half of the quorum.
	cluster.kill(leader);
	size_t third = (leader + 2) % cluster.size();
	DbmHandle survivor(dbm_open(cluster.name("restart", {follower, third}).c_str(), O_RDONLY, 0));
	ASSERT_NE(survivor, nullptr) << std::strerror(errno);
	int found = 0;
	for (datum k = dbm_firstkey(survivor.get()); k.dptr != nullptr; k = dbm_nextkey(survivor.get())) {
		EXPECT_EQ(as_string(dbm_fetch(survivor.get(), k)), stream_data(as_string(k)));
		found++;
	}
	EXPECT_EQ(found, 100);
	EXPECT_EQ(dbm_error(survivor.get()), 0) << std::strerror(errno);
}

}  // namespace
