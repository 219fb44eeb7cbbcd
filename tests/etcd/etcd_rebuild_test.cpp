// SPDX-License-Identifier: MIT
// Groups past one cluster transaction into a prefix that exists, against
// the shared cluster with its default --max-txn-ops (128), with real
// processes: such a group is built in a generation of its own and
// published whole or not at all; what other handles and processes write
// meanwhile is never lost (the publication then fails with EAGAIN, and
// dbmtool says so); handles opened before a publication follow it; and a
// loader killed outright leaves nothing any reader sees, and its
// leftovers go with the next publication.
#include "cluster_keys.h"
#include "contents.h"
#include "shared_cluster.h"

#include "../dbmtool/run_dbmtool.h"
#include "../support/dbm_handle.h"
#include "../support/file_bytes.h"

#include <ndbm/db.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <map>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

const std::string header = "# dbmtool dump 1\n";

// Dump lines of the records base0 .. base(to-1) from from on, each with data.
std::string lines(const std::string &base, int from, int to, const std::string &data)
{
	std::string out;
	for (int i = from; i < to; i++)
		out += base + std::to_string(i) + "\t" + data + "\n";
	return out;
}

class EtcdRebuild : public ::testing::Test {
protected:
	// A prefix created by an open (layout 1), with the records r0 ..
	// r99, "old", loaded in one transaction.
	void SetUp() override
	{
		prefix_ = unique_prefix("rebuild");
		name_ = shared_cluster().name(prefix_);
		ASSERT_EQ(run_dbmtool({name_, "create"}).status, 0);
		Outcome load = run_dbmtool({name_, "load"}, Launch().reading(header + lines("r", 0, 100, "old")));
		ASSERT_EQ(load.status, 0) << load.err;
		original_ = run_dbmtool({name_, "dump"}).out;
	}

	// Keys of the prefix's generations and build records: what builds
	// under way, or left behind, hold, with the database's own records
	// when it has layout 2 or 3.
	size_t generation_keys() const
	{
		EtcdKeys k(prefix_);
		return count_keys(shared_cluster(), k.generations_first(), k.generations_end());
	}
	size_t build_records() const
	{
		EtcdKeys k(prefix_);
		return count_keys(shared_cluster(), k.builds_first(), k.builds_end());
	}
	std::string detail(const std::string &name) const
	{
		Outcome info = run_dbmtool({name_, "info"});
		size_t at = info.out.find(name + ": ");
		return at == std::string::npos
			? ""
			: info.out.substr(at + name.size() + 2, info.out.find('\n', at) - at - name.size() - 2);
	}

	std::string prefix_, name_, original_;
};

int store(DBM *db, const std::string &key, const std::string &data)
{
	return dbm_store(db, as_datum(key), as_datum(data), DBM_REPLACE);
}

// Another process's store or delete while a group is built makes its
// publication fail, and applies nothing of the group; without one the
// group is published, and a handle opened before follows it.
TEST_F(EtcdRebuild, WritesOfOthersWhileAGroupIsBuiltAreKept)
{
	DbmHandle group = open_dbm(name_, O_RDWR);
	DbmHandle opened_before = open_dbm(name_, O_RDWR);
	ASSERT_NE(group, nullptr);
	ASSERT_NE(opened_before, nullptr);
	const struct {
		const char *what;
		std::vector<std::string> args;
		std::string key;
		bool present;
	} rivals[] = {
		{"a store", {name_, "put", "theirs", "stored"}, "theirs", true},
		{"a delete", {name_, "delete", "r5"}, "r5", false},
	};
	for (const auto &rival : rivals) {
		SCOPED_TRACE(rival.what);
		ASSERT_EQ(db_begin(group.get()), 0);
		for (int i = 0; i < 300; i++)
			ASSERT_EQ(store(group.get(), "g" + std::to_string(i), "grouped"), 0) << i;
		EXPECT_EQ(build_records(), 1u) << "no build under way: the case tests nothing";
		Outcome o = run_dbmtool(rival.args);
		ASSERT_EQ(o.status, 0) << o.err;
		errno = 0;
		EXPECT_EQ(db_commit(group.get()), -1);
		EXPECT_EQ(errno, EAGAIN);
		dbm_clearerr(group.get());
		DbmHandle reader = open_dbm(name_, O_RDONLY);
		ASSERT_NE(reader, nullptr);
		EXPECT_EQ(dbm_fetch(reader.get(), as_datum(rival.key)).dptr != nullptr, rival.present);
		EXPECT_EQ(dbm_fetch(reader.get(), as_datum("g0")).dptr, nullptr) << "some of the group was applied";
		EXPECT_EQ(build_records(), 0u);
		EXPECT_EQ(generation_keys(), 0u) << "the build's records are left";
	}

	ASSERT_EQ(db_begin(group.get()), 0);
	for (int i = 0; i < 300; i++)
		ASSERT_EQ(store(group.get(), "g" + std::to_string(i), "grouped"), 0) << i;
	ASSERT_EQ(dbm_delete(group.get(), as_datum("r7")), 0);
	ASSERT_EQ(db_commit(group.get()), 0) << std::strerror(errno);
	EXPECT_EQ(as_string(dbm_fetch(opened_before.get(), as_datum("g299"))), "grouped");
	EXPECT_EQ(dbm_fetch(opened_before.get(), as_datum("r7")).dptr, nullptr);
	ASSERT_EQ(store(opened_before.get(), "after", "the publication"), 0);
	DbmHandle reader = open_dbm(name_, O_RDONLY);
	ASSERT_NE(reader, nullptr);
	std::map<std::string, std::string> seen = contents(reader.get());
	EXPECT_EQ(seen.size(), 100u - 2 + 1 + 300 + 1);
	EXPECT_EQ(seen["after"], "the publication");
	EXPECT_EQ(seen["theirs"], "stored");
	EXPECT_EQ(seen.count("r5"), 0u);
	EtcdKeys k(prefix_);
	EXPECT_EQ(count_keys(shared_cluster(), k.layout1_first(), k.layout1_end()), 0u)
		<< "the generation before is left";
	EXPECT_EQ(generation_keys(), seen.size());
	EXPECT_EQ(detail("unpublished_keys"), "0");
	EXPECT_EQ(run_dbmtool({name_, "check"}).status, 0);
	struct db_info info;
	ASSERT_EQ(db_info(reader.get(), &info), 0);
	EXPECT_EQ(info.format_version, 3);
}

// A writer process storing record after record beside a load past one
// transaction: every store it was told of is there after, and the load
// went in whole or, refused, not at all; once the writer is done the load
// goes in.
TEST_F(EtcdRebuild, ALoadBesideAWriterLosesNoStore)
{
	int done[2], told[2];
	ASSERT_EQ(pipe2(done, O_CLOEXEC), 0);
	ASSERT_EQ(pipe2(told, O_CLOEXEC), 0);
	pid_t writer = fork();
	ASSERT_GE(writer, 0);
	if (writer == 0) {
		close(done[1]);
		close(told[0]);
		DBM *db = dbm_open(name_.c_str(), O_RDWR, 0);
		char stop;
		auto give_up = Clock::now() + std::chrono::seconds(20);
		for (int i = 0; db != nullptr && Clock::now() < give_up; i++) {
			pollfd p{done[0], POLLIN, 0};
			if (poll(&p, 1, 0) == 1 && read(done[0], &stop, 1) <= 0)
				break;
			std::string key = "w" + std::to_string(i) + "\n";
			if (store(db, key.substr(0, key.size() - 1), "written") == 0 &&
				write(told[1], key.data(), key.size()) != static_cast<ssize_t>(key.size()))
				break;
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		}
		_exit(db != nullptr ? 0 : 1);
	}
	close(done[0]);
	close(told[1]);
	Outcome load = run_dbmtool({name_, "load"}, Launch().reading(header + lines("n", 0, 1000, "loaded")));
	close(done[1]);
	int status = 0;
	ASSERT_EQ(waitpid(writer, &status, 0), writer);
	EXPECT_EQ(status, 0);
	std::string acknowledged = read_until_closed(told[0]);
	close(told[0]);

	EXPECT_TRUE(load.status == 0 || load.status == 4) << load.err;
	std::cout << "[ figures  ] etcd load beside a writer: exit status " << load.status << "\n";
	if (load.status == 4) {
		EXPECT_NE(load.err.find("another process changed the database"), std::string::npos) << load.err;
	}
	DbmHandle reader = open_dbm(name_, O_RDONLY);
	ASSERT_NE(reader, nullptr);
	std::map<std::string, std::string> seen = contents(reader.get());
	size_t stores = 0;
	for (size_t at = 0, end; (end = acknowledged.find('\n', at)) != std::string::npos; at = end + 1, stores++)
		EXPECT_EQ(seen[acknowledged.substr(at, end - at)], "written") << "a store was lost";
	EXPECT_GT(stores, 0u) << "the writer stored nothing: the case tests nothing";
	size_t loaded = 0;
	for (int i = 0; i < 1000; i++)
		loaded += seen.count("n" + std::to_string(i));
	EXPECT_EQ(loaded, load.status == 0 ? 1000u : 0u) << "a load in part";
	Outcome again = run_dbmtool({name_, "load"}, Launch().reading(header + lines("n", 0, 1000, "loaded")));
	EXPECT_EQ(again.status, 0) << again.err;
	EXPECT_EQ(run_dbmtool({name_, "count"}).out, std::to_string(100 + stores + 1000) + "\n");
}

// A loader killed outright while it builds leaves the prefix as it was to
// every reader, its leftovers counted by info and not damage to check;
// the next load past one transaction removes them.
TEST_F(EtcdRebuild, AKilledBuildLeavesNothingSeenAndGoesWithTheNext)
{
	RunningDbmtool load({name_, "load"});
	load.write(header + lines("k", 0, 5000, "killed"));
	auto give_up = Clock::now() + std::chrono::seconds(20);
	while (generation_keys() < 1000 && Clock::now() < give_up)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	ASSERT_GE(generation_keys(), 1000u) << "the load built nothing in time";
	load.signal(SIGKILL);
	EXPECT_EQ(load.finish().status, 128 + SIGKILL);
	EXPECT_EQ(run_dbmtool({name_, "dump"}).out, original_);
	EXPECT_NE(detail("unpublished_keys"), "0");
	Outcome check = run_dbmtool({name_, "check"});
	EXPECT_EQ(check.status, 0) << check.err;
	EXPECT_EQ(build_records(), 1u);

	Outcome next = run_dbmtool({name_, "load"}, Launch().reading(header + lines("n", 0, 300, "next")));
	ASSERT_EQ(next.status, 0) << next.err;
	EXPECT_EQ(run_dbmtool({name_, "count"}).out, "400\n");
	EXPECT_EQ(build_records(), 0u);
	EXPECT_EQ(generation_keys(), 400u) << "the killed build's records are left";
	EXPECT_EQ(detail("unpublished_keys"), "0");
}

}  // namespace
