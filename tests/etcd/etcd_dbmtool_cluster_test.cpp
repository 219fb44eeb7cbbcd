// SPDX-License-Identifier: MIT
// dbmtool on etcd beyond the commands themselves, against the shared
// cluster with its default --max-txn-ops (128): loads past one cluster
// transaction (a load into a new prefix is built staged, so that 10,000
// records go in whole; a load that fails, or is killed outright at any
// point, leaves nothing any reader sees, and the next load removes what a
// killed one left); info, check and compact; and the messages of a
// cluster that cannot be reached, which come at once and say why.
#include "cluster_keys.h"
#include "refusing_port.h"
#include "scoped_env.h"
#include "shared_cluster.h"

#include "../dbmtool/run_dbmtool.h"
#include "../support/dbm_handle.h"
#include "../support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <thread>

namespace {

constexpr int records = 10000;

std::string line_of(int i)
{
	return "user" + std::to_string(i) + "\tuser" + std::to_string(i) + "@example.org\n";
}

// The load's input: the dump header, then the lines of records from..to.
std::string lines(int from, int to)
{
	std::string out;
	for (int i = from; i < to; i++)
		out += line_of(i);
	return out;
}

const std::string header = "# dbmtool dump 1\n";

bool opens(const std::string &name)
{
	DbmHandle db(dbm_open(name.c_str(), O_RDONLY, 0));
	return db != nullptr;
}

// Waits, for at most 20 seconds, until the cluster holds at least count
// keys of staged generations under prefix; returns how many it holds.
size_t wait_for_staged(const std::string &prefix, size_t count)
{
	EtcdKeys keys(prefix);
	auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	size_t held = 0;
	while ((held = count_keys(shared_cluster(), keys.generations_first(), keys.generations_end())) < count &&
		std::chrono::steady_clock::now() < give_up)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	return held;
}

// A loader killed outright while it stores, then while it waits with all
// its records stored but not published, leaves nothing readers see; the
// next load of 10,000 records goes in whole and removes what they left.
TEST(EtcdDbmtoolCluster, KilledLoadsLeaveNothingSeenAndTheNextGoesInWhole)
{
	std::string prefix = unique_prefix("load");
	std::string name = shared_cluster().name(prefix);
	EtcdKeys keys(prefix);
	const struct {
		const char *when;
		int lines_given;
		size_t staged_before_kill;
	} kills[] = {
		{"while it stores", records / 2, 1},
		{"with every record stored, before the publish", records, records - 200},
	};
	size_t left = 0;
	for (const auto &k : kills) {
		SCOPED_TRACE(k.when);
		RunningDbmtool load({name, "load"});
		load.write(header + lines(0, k.lines_given));
		size_t staged = wait_for_staged(prefix, left + k.staged_before_kill);
		ASSERT_GE(staged, left + k.staged_before_kill) << "the load stored nothing in time";
		EXPECT_FALSE(opens(name)) << "a reader sees the load under way";
		load.signal(SIGKILL);
		EXPECT_EQ(load.finish().status, 128 + SIGKILL);
		EXPECT_FALSE(opens(name));
		Outcome count = run_dbmtool({name, "count"});
		EXPECT_EQ(count.status, 3);
		EXPECT_EQ(count.err, "dbmtool: " + name + ": No such file or directory\n");
		left = count_keys(shared_cluster(), keys.generations_first(), keys.generations_end());
		EXPECT_GE(left, staged) << "the killed load's generation is left, unseen";
	}

	Outcome load = run_dbmtool({name, "load"}, Launch().reading(header + lines(0, records)));
	ASSERT_EQ(load.status, 0) << load.err;
	EXPECT_EQ(run_dbmtool({name, "count"}).out, std::to_string(records) + "\n");
	EXPECT_EQ(count_keys(shared_cluster(), keys.generations_first(), keys.generations_end()),
		static_cast<size_t>(records))
		<< "the generations the killed loads left are gone";
	EXPECT_EQ(run_dbmtool({name, "get", "user4242"}).out, "user4242@example.org");
}

// A load that fails at a bad line, with much of it stored by then, leaves
// no key at all.
TEST(EtcdDbmtoolCluster, AFailedLoadLeavesNoKey)
{
	std::string prefix = unique_prefix("load");
	std::string name = shared_cluster().name(prefix);
	std::string input = header + lines(0, 5000) + "no tab on this line\n" + lines(5000, 6000);
	Outcome load = run_dbmtool({name, "load"}, Launch().reading(input));
	EXPECT_EQ(load.status, 3);
	EXPECT_EQ(load.err, "dbmtool: standard input: line 5002: no tab between key and data\n");
	EXPECT_FALSE(opens(name));
	EXPECT_EQ(count_prefix_keys(shared_cluster(), prefix), 0u);
}

TEST(EtcdDbmtoolCluster, InfoCheckAndCompact)
{
	std::string name = shared_cluster().name(unique_prefix("info"));
	ASSERT_EQ(run_dbmtool({name, "load"}, Launch().reading(header + lines(0, 300))).status, 0);
	Outcome info = run_dbmtool({name, "info"});
	ASSERT_EQ(info.status, 0) << info.err;
	for (const char *line : {"engine: etcd\n", "records: 300\n", "format_version: 2\n", "members: 3\n", "leader: m",
		     "revision: ", "unpublished_keys: 0\n"})
		EXPECT_NE(info.out.find(line), std::string::npos) << line << " in\n" << info.out;
	for (const char *line : {"file_bytes", "free_bytes", "page_size"})
		EXPECT_EQ(info.out.find(line), std::string::npos) << "a prefix has no " << line << ":\n" << info.out;
	Outcome check = run_dbmtool({name, "check"});
	EXPECT_EQ(check.status, 0) << check.err;
	EXPECT_EQ(check.out, name + ": intact, 300 records\n");
	Outcome compact = run_dbmtool({name, "compact"});
	EXPECT_EQ(compact.status, 3);
	EXPECT_EQ(compact.err,
		"dbmtool: " + name +
			": Operation not supported (etcd compacts the whole cluster: etcdctl compact, etcdctl "
			"defrag)\n");
}

// Each call's deadline is the library's own (NDBM_ETCD_DEADLINE_MS) until
// --wait sets it, so that only a wait asked for waits for members that
// are down.
TEST(EtcdDbmtoolCluster, OnlyWaitSetsTheDeadline)
{
	std::string name = shared_cluster().name(unique_prefix("wait"));
	ASSERT_EQ(run_dbmtool({name, "create"}).status, 0);
	ScopedEnv deadline("NDBM_ETCD_DEADLINE_MS", "7000");
	const struct {
		std::vector<std::string> args;
		const char *line;
	} cases[] = {
		{{name, "info"}, "deadline_ms: 7000\n"},
		{{name, "--wait", "2.5", "info"}, "deadline_ms: 2500\n"},
	};
	for (const auto &c : cases) {
		Outcome info = run_dbmtool(c.args);
		ASSERT_EQ(info.status, 0) << info.err;
		EXPECT_NE(info.out.find(c.line), std::string::npos) << c.line << " in\n" << info.out;
	}
}

TEST(EtcdDbmtoolCluster, AClusterThatCannotBeReachedIsNamedAtOnce)
{
	ScopedEnv deadline("NDBM_ETCD_DEADLINE_MS", "60000");
	RefusingPort dead, also_dead;
	std::string name = "etcd://" + dead.member() + "," + also_dead.member() + "/aliases";
	auto start = std::chrono::steady_clock::now();
	Outcome refused = run_dbmtool({name, "get", "root"});
	EXPECT_EQ(refused.status, 3);
	EXPECT_EQ(refused.err,
		"dbmtool: " + name + ": Connection refused (no etcd member can be reached at " + dead.member() + ", " +
			also_dead.member() + ")\n");

	TempDir certs;
	ASSERT_EQ(std::system((std::string(ETCD_TEST_SOURCE_DIR) + "/make_test_certs.sh " + certs.path()).c_str()), 0);
	ScopedEnv ca("NDBM_ETCD_CACERT", certs / "ca.crt");
	std::string plain = shared_cluster().name(unique_prefix("tls"));
	Outcome mismatch = run_dbmtool({plain, "create"});
	EXPECT_EQ(mismatch.status, 3);
	EXPECT_EQ(mismatch.err,
		"dbmtool: " + plain +
			": Protocol error (TLS: a member speaks https and "
			"NDBM_ETCD_CACERT is not set, or plain http and it is)\n");
	EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << "it waited for the deadline";
}

// --wait bounds the open as well as each call after, and a timeout names
// what set the deadline: a member that takes connections and never
// answers (as one paused with SIGSTOP) costs the wait, not the deadline
// of the environment.
TEST(EtcdDbmtoolCluster, WaitBoundsTheOpenAndTimeoutsNameTheirDeadline)
{
	RefusingPort silent(true);
	std::string name = "etcd://" + silent.member() + "/aliases";
	ScopedEnv deadline("NDBM_ETCD_DEADLINE_MS", "60000");
	auto start = std::chrono::steady_clock::now();
	Outcome waited = run_dbmtool({name, "--wait", "1", "count"});
	EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "the open took the 60 s";
	EXPECT_EQ(waited.status, 3);
	EXPECT_EQ(waited.err,
		"dbmtool: " + name +
			": Connection timed out (no quorum of the etcd cluster answered within 1 s, the "
			"deadline --wait set)\n");
	ScopedEnv shorter("NDBM_ETCD_DEADLINE_MS", "700");
	Outcome unset = run_dbmtool({name, "count"});
	EXPECT_EQ(unset.err,
		"dbmtool: " + name +
			": Connection timed out (no quorum of the etcd cluster answered within 0.7 s, the "
			"deadline NDBM_ETCD_DEADLINE_MS sets (15000 ms unless set); --wait sets another)\n");
}

// Each failure says which limit or form was not met, and what to do.
TEST(EtcdDbmtoolCluster, MessagesSayWhatIsWrong)
{
	std::string members = shared_cluster().name("x");
	members = members.substr(0, members.rfind('/'));
	std::string name = shared_cluster().name(unique_prefix("messages"));
	ASSERT_EQ(run_dbmtool({name, "create"}).status, 0);
	std::string fresh = shared_cluster().name(unique_prefix("messages"));
	std::string big(1600 * 1024, 'b'), form = "; an etcd name is etcd://HOST:PORT[,HOST:PORT...]/PREFIX)\n";
	std::string too_big = ": Argument list too long (a record of 1638401 bytes, key and data, is larger than one "
			      "etcd request takes: 1572864 bytes less a few hundred (NDBM_ETCD_MAX_REQUEST_BYTES, "
			      "which must be the cluster's --max-request-bytes, 1572864 by default))";
	std::string records;
	for (int i = 0; i < 200; i++)
		records += "k" + std::to_string(i) + "\tv\n";
	const struct {
		const char *what;
		std::vector<std::string> args;
		std::string input, err;
		const char *txn_ops = nullptr;
	} cases[] = {
		{"no prefix", {members, "count"}, "", "dbmtool: " + members + ": Invalid argument (no /PREFIX" + form},
		{"an empty prefix", {members + "/", "count"}, "",
			"dbmtool: " + members + "/: Invalid argument (an empty PREFIX" + form},
		{"no port", {"etcd://127.0.0.1/p", "count"}, "",
			"dbmtool: etcd://127.0.0.1/p: Invalid argument (no port after 127.0.0.1" + form},
		{"port 99999", {"etcd://127.0.0.1:99999/p", "count"}, "",
			"dbmtool: etcd://127.0.0.1:99999/p: Invalid argument (port 99999 is not one from 1 to 65535" +
				form},
		{"another scheme", {"http://127.0.0.1:1/p", "count"}, "",
			"dbmtool: http://127.0.0.1:1/p: Protocol not supported (no engine serves http://; the schemes "
			"there are: etcd://, lmdb://, and a name without one is a file)\n"},
		{"a typo of the scheme", {"etcd:/127.0.0.1:1/p", "count"}, "",
			"dbmtool: etcd:/127.0.0.1:1/p: warning: taken as a file's path; a name of the etcd engine "
			"begins "
			"etcd:// (etcd://HOST:PORT[,HOST:PORT...]/PREFIX)\n"
			"dbmtool: etcd:/127.0.0.1:1/p.db: No such file or directory\n"},
		{"a put past one request", {name, "put", "k", "-"}, big, "dbmtool: " + name + too_big + "\n"},
		{"a load into a new prefix past one request", {fresh, "load"}, "# dbmtool dump 1\nk\t" + big + "\n",
			"dbmtool: " + fresh + ": line 2" + too_big + "; the load stored nothing\n"},
		{"a cluster's --max-txn-ops below NDBM_ETCD_MAX_TXN_OPS", {name, "load"},
			"# dbmtool dump 1\n" + records,
			"dbmtool: " + name +
				": Argument list too long (the etcd cluster refused a request as too large: "
				"its --max-request-bytes or --max-txn-ops is below NDBM_ETCD_MAX_REQUEST_BYTES "
				"(1572864) or "
				"NDBM_ETCD_MAX_TXN_OPS (1000); set them to the cluster's)\n",
			"1000"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::optional<ScopedEnv> ops;
		if (c.txn_ops != nullptr)
			ops.emplace("NDBM_ETCD_MAX_TXN_OPS", c.txn_ops);
		Outcome o = run_dbmtool(c.args, Launch().reading(c.input));
		EXPECT_EQ(o.status, 3);
		EXPECT_EQ(o.err, c.err);
	}
}

}  // namespace
