// SPDX-License-Identifier: MIT
// The history check: processes fetch, store (replace and insert-only),
// delete and commit groups on a few keys, each through relays in front of
// the three members that drop, delay and swallow answers and cut
// connections, while members are paused, killed and restarted.  Every
// call is logged with its start, end and result; afterwards the calls on
// each key must be linearizable, every result must agree with the
// cluster's revision history (no write applied twice, every acknowledged
// write there once, a group at one revision), and the final reads must
// show every acknowledged store that nothing later replaced.
//   NDBM_ETCD_HISTORY_MS         how long the processes run (6000)
//   NDBM_ETCD_HISTORY_PROCESSES  how many (4)
//   NDBM_SEED                    the seed of the relays' and calls' draws
#include "etcd_cluster.h"
#include "history_check.h"
#include "lost_answer_proxy.h"
#include "scoped_env.h"

#include "../../lib/libc/db/etcd/etcd_wire.h"
#include "../reliability/run_config.h"
#include "../support/dbm_handle.h"
#include "../support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int keys = 4;
// Between two calls of a process, so that the history of a key stays
// short enough to search.
constexpr milliseconds pace{15};
const char sentinel_key[] = "sentinel";

int64_t now_ns()
{
	timespec t{};
	clock_gettime(CLOCK_MONOTONIC, &t);
	return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

std::string key_name(int i)
{
	return "k" + std::to_string(i);
}

// One line of a process's log: op, key, value, status, timed out, start,
// end, group; tab-separated.  Ops: f fetch, r replace, i insert, d
// delete, c the commit of the group named.
void log_call(FILE *log, char op, const std::string &key, const std::string &value, int status,
	int err, int64_t start, const std::string &group = "")
{
	std::fprintf(log, "%c\t%s\t%s\t%d\t%d\t%lld\t%lld\t%s\n", op, key.c_str(), value.c_str(), status,
		status < 0 && err == ETIMEDOUT ? 1 : 0, static_cast<long long>(start),
		static_cast<long long>(now_ns()), group.c_str());
}

int store(DBM *db, const std::string &key, const std::string &value, int mode)
{
	return dbm_store(db, as_datum(key), as_datum(value), mode);
}

// dbm_delete's -1 means a failure only when the error indicator says so;
// else the key had no record: 1.
int remove(DBM *db, const std::string &key)
{
	int status = dbm_delete(db, as_datum(key));
	return status == 0 ? 0 : dbm_error(db) ? -1 : 1;
}

// A group on three distinct keys: a replace, an insert-only store and a
// delete, then the commit.
void run_group(DBM *db, FILE *log, const std::string &group, std::mt19937_64 &random, long &serial,
	const std::string &value_base)
{
	int first = static_cast<int>(random() % keys);
	std::string a = key_name(first), b = key_name((first + 1) % keys), c = key_name((first + 2) % keys);
	int64_t start = now_ns();
	if (db_begin(db) != 0) {
		dbm_clearerr(db);
		return;
	}
	std::string va = value_base + std::to_string(serial++), vb = value_base + std::to_string(serial++);
	int status = store(db, a, va, DBM_REPLACE);
	int err = errno;
	log_call(log, 'r', a, va, status, err, start, group);
	status = store(db, b, vb, DBM_INSERT);
	err = errno;
	log_call(log, 'i', b, vb, status, err, start, group);
	status = remove(db, c);
	err = errno;
	log_call(log, 'd', c, "", status, err, start, group);
	int64_t commit_start = now_ns();
	status = db_commit(db);
	err = errno;
	log_call(log, 'c', "", "", status, err, commit_start, group);
	dbm_clearerr(db);
}

// The body of a process: calls until its time is up.
int run_process(const std::string &name, const std::string &log_path, int id, milliseconds duration,
	uint64_t seed)
{
	FILE *log = std::fopen(log_path.c_str(), "w");
	if (log == nullptr)
		return 2;
	std::setvbuf(log, nullptr, _IOLBF, 0);
	std::mt19937_64 random(seed * 1000 + static_cast<uint64_t>(id));
	Clock::time_point end = Clock::now() + duration;
	DbmHandle db;
	while (db == nullptr && Clock::now() < end)
		db.reset(dbm_open(name.c_str(), O_RDWR, 0));
	std::string value_base = "p" + std::to_string(id) + "-";
	long serial = 0, groups = 0;
	while (db != nullptr && Clock::now() < end) {
		std::this_thread::sleep_for(pace);
		std::string key = key_name(static_cast<int>(random() % keys));
		std::string value = value_base + std::to_string(serial++);
		int draw = static_cast<int>(random() % 100);
		int64_t start = now_ns();
		if (draw < 35) {
			datum found = dbm_fetch(db.get(), as_datum(key));
			int err = errno;
			bool failed = found.dptr == nullptr && dbm_error(db.get());
			log_call(log, 'f', key, found.dptr != nullptr ? as_string(found) : "",
				failed ? -1 : found.dptr != nullptr ? 0 : 1, err, start);
		} else if (draw < 87) {
			char op = draw < 55 ? 'r' : draw < 72 ? 'i' : 'd';
			int status = op == 'd' ? remove(db.get(), key)
					       : store(db.get(), key, value, op == 'r' ? DBM_REPLACE : DBM_INSERT);
			int err = errno;
			log_call(log, op, key, op == 'd' ? "" : value, status, err, start);
		} else {
			run_group(db.get(), log, "p" + std::to_string(id) + "g" + std::to_string(groups++), random,
				serial, value_base);
		}
		dbm_clearerr(db.get());
	}
	std::fclose(log);
	return db != nullptr ? 0 : 3;
}

struct Field {
	char op;
	std::string key, value, group;
	int status, timed_out;
	long long start, end;
};

bool parse_line(const std::string &line, Field &f)
{
	std::vector<std::string> parts;
	std::stringstream in(line);
	for (std::string part; std::getline(in, part, '\t');)
		parts.push_back(part);
	if (parts.size() == 7)
		parts.push_back("");
	if (parts.size() != 8 || parts[0].size() != 1)
		return false;
	f = {parts[0][0], parts[1], parts[2], parts[7], std::stoi(parts[3]), std::stoi(parts[4]),
		std::stoll(parts[5]), std::stoll(parts[6])};
	return true;
}

Op op_of(char c)
{
	return c == 'f' ? Op::fetch : c == 'r' ? Op::replace : c == 'i' ? Op::insert : Op::remove;
}

// A group's calls as the commit decided them: at the commit's moment,
// each as it reported when the commit applied the group, timed out when
// the commit did, and stores that took no effect when it failed.
void add_group(std::vector<Call> &calls, std::vector<Call> pending, const Field &commit)
{
	for (Call &c : pending) {
		c.start = commit.start;
		c.end = commit.end;
		bool check_only = c.status == 1;  // an insert that found a record, a delete none
		if (commit.status == 0) {
			calls.push_back(c);
		} else if (commit.timed_out && !check_only && c.status == 0) {
			c.unknown = true;
			calls.push_back(c);
		} else if (c.op != Op::remove) {
			c.status = -1;
			c.unknown = false;
			calls.push_back(c);
		}
	}
}

std::string read_log(const std::string &path, std::vector<Call> &calls)
{
	std::ifstream in(path);
	std::vector<Call> pending;
	for (std::string line; std::getline(in, line);) {
		Field f;
		if (!parse_line(line, f))
			return "a line of " + path + " is cut: " + line;
		if (f.op == 'c') {
			add_group(calls, std::move(pending), f);
			pending.clear();
			continue;
		}
		Call c;
		c.op = op_of(f.op);
		c.key = f.key;
		c.value = f.value;
		c.status = f.status;
		c.unknown = f.timed_out != 0;
		c.found = c.op == Op::fetch && f.status == 0;
		c.start = f.start;
		c.end = f.end;
		c.group = f.group;
		if (c.group.empty())
			calls.push_back(c);
		else
			pending.push_back(c);
	}
	return "";
}

// The changes to the prefix's records, from its first revision on, read
// by a watch until the sentinel's store shows that all came.
std::string read_events(const EtcdCluster &cluster, const std::string &prefix, std::vector<Event> &out)
{
	EtcdKeys k(prefix);
	std::string sentinel = base64_encode(k.record(sentinel_key));
	Json request = {{"create_request", {{"key", base64_encode(k.first())},
		{"range_end", base64_encode(k.end())}, {"start_revision", "1"}}}};
	std::string text = cluster.stream(0, "/v3/watch", request.dump(),
		[&](const std::string &so_far) { return so_far.find(sentinel) != std::string::npos; });
	std::stringstream in(text);
	bool saw_sentinel = false;
	for (std::string line; std::getline(in, line);) {
		Json message = Json::parse(line, nullptr, false);
		if (!message.is_object() || !message.contains("result"))
			continue;
		for (const Json &event : message["result"].value("events", Json::array())) {
			std::vector<EtcdRecord> kv;
			if (records_of(Json{{"kvs", Json::array({event["kv"]})}}, kv) != 0 || kv.size() != 1)
				return "an event of the watch is malformed: " + event.dump();
			Event e;
			e.key = std::string(k.record_key_of(kv[0].key));
			e.put = event.value("type", "PUT") != "DELETE";
			e.value = kv[0].value;
			e.revision = kv[0].mod_revision;
			e.create_revision = kv[0].create_revision;
			if (e.key == sentinel_key)
				saw_sentinel = true;
			else
				out.push_back(e);
		}
	}
	return saw_sentinel ? "" : "the watch did not reach the sentinel: " + text.substr(0, 400);
}

// The members' faults, in turn, until the processes' time is up.
void fault_members(EtcdCluster &cluster, milliseconds duration, std::mt19937_64 &random,
	std::map<std::string, int> &done)
{
	Clock::time_point end = Clock::now() + duration;
	const milliseconds down{900}, longer_than_a_deadline{2500}, between{500};
	for (int round = 0; Clock::now() + down < end; round++) {
		std::this_thread::sleep_for(between);
		size_t victim = random() % cluster.size();
		switch (round % 4) {
		case 0:
			cluster.signal(victim, SIGSTOP);
			std::this_thread::sleep_for(down);
			cluster.signal(victim, SIGCONT);
			done["member paused"]++;
			break;
		case 1: {
			size_t leader = cluster.leader(std::chrono::seconds(3));
			victim = leader < cluster.size() ? leader : victim;
			cluster.kill(victim);
			std::this_thread::sleep_for(down);
			cluster.start(victim);
			done["leader killed"]++;
			break;
		}
		case 2:
			cluster.kill(victim);
			cluster.kill((victim + 1) % cluster.size());
			std::this_thread::sleep_for(longer_than_a_deadline);
			cluster.start(victim);
			cluster.start((victim + 1) % cluster.size());
			done["two of three killed"]++;
			break;
		default:
			cluster.kill(victim);
			std::this_thread::sleep_for(down);
			cluster.start(victim);
			done["member killed"]++;
			break;
		}
	}
}

// Waits for the processes, killing any that outlives its time by far;
// returns how many it killed.
int wait_for(const std::vector<pid_t> &pids, milliseconds duration)
{
	int killed = 0;
	Clock::time_point give_up = Clock::now() + duration + std::chrono::seconds(30);
	for (pid_t pid : pids) {
		int status = 0;
		while (waitpid(pid, &status, WNOHANG) == 0) {
			if (Clock::now() > give_up) {
				kill(pid, SIGKILL);
				waitpid(pid, &status, 0);
				killed++;
				break;
			}
			std::this_thread::sleep_for(milliseconds(20));
		}
	}
	return killed;
}

TEST(EtcdHistory, CallsThroughFaultsAreLinearizableAndAppliedOnce)
{
	const milliseconds duration{count_from_env("NDBM_ETCD_HISTORY_MS", 6000)};
	const int processes = static_cast<int>(count_from_env("NDBM_ETCD_HISTORY_PROCESSES", 4));
	const uint64_t seed = seeds_from_env({1})[0];
	SCOPED_TRACE(replay_hint(seed));
	// A short deadline, so that calls time out while two members are down.
	ScopedEnv deadline("NDBM_ETCD_DEADLINE_MS", "2000");
	EtcdCluster cluster;
	TempDir logs;
	std::string prefix = "history";
	ASSERT_NE(DbmHandle(dbm_open(cluster.name(prefix).c_str(), O_RDWR | O_CREAT | O_EXCL, 0644)), nullptr)
		<< std::strerror(errno);

	std::vector<std::unique_ptr<LostAnswerProxy>> relays;
	for (size_t i = 0; i < cluster.size(); i++) {
		relays.push_back(std::make_unique<LostAnswerProxy>(cluster.client_port(i), false));
		RelayFaults f;
		f.cut = 2;
		f.lose_answer = 3;
		f.swallow_answer = 1;
		f.delay_request = 2;
		f.delay_answer = 2;
		f.most_delay_ms = 1500;  // past an attempt's 500 ms at times
		f.seed = seed * 10 + i;
		relays.back()->set_faults(f);
	}
	std::vector<pid_t> pids;
	for (int id = 0; id < processes; id++) {
		std::string name = "etcd://";
		for (size_t i = 0; i < relays.size(); i++)
			name += (i ? "," : "") + std::string("127.0.0.1:") +
				std::to_string(relays[(id + i) % relays.size()]->port());
		name += "/" + prefix;
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0)
			_exit(run_process(name, logs / ("p" + std::to_string(id)), id, duration, seed));
		pids.push_back(pid);
	}
	for (const auto &relay : relays)
		relay->serve();
	std::mt19937_64 random(seed);
	std::map<std::string, int> member_faults;
	fault_members(cluster, duration, random, member_faults);
	EXPECT_EQ(wait_for(pids, duration), 0) << "a process outlived its time by far";
	cluster.wait_healthy();

	std::vector<Call> calls;
	for (int id = 0; id < processes; id++)
		ASSERT_EQ(read_log(logs / ("p" + std::to_string(id)), calls), "");
	// The final reads, once every process has ended, and the sentinel.
	DbmHandle db(dbm_open(cluster.name(prefix).c_str(), O_RDWR, 0));
	ASSERT_NE(db, nullptr) << std::strerror(errno);
	for (int i = 0; i < keys; i++) {
		Call c;
		c.key = key_name(i);
		c.start = now_ns();
		datum found = dbm_fetch(db.get(), as_datum(c.key));
		ASSERT_EQ(dbm_error(db.get()), 0) << std::strerror(errno);
		c.found = found.dptr != nullptr;
		c.value = c.found ? as_string(found) : "";
		c.end = now_ns();
		calls.push_back(c);
	}
	ASSERT_EQ(store(db.get(), sentinel_key, "end", DBM_REPLACE), 0);
	std::vector<Event> events;
	ASSERT_EQ(read_events(cluster, prefix, events), "");

	std::map<std::string, size_t> counts;
	for (const Call &c : calls) {
		counts["calls"]++;
		counts[c.unknown ? "timed out" : c.status < 0 ? "failed otherwise" : "answered"]++;
	}
	EXPECT_EQ(check_revisions(decide_unknown_stores(calls, events), events), "");
	CheckFigures figures;
	EXPECT_EQ(check_linearizable(decide_unknown_stores(calls, events), &figures), "");
	int relay_faults = 0;
	for (const auto &r : relays)
		relay_faults += r->faulted();
	std::cout << "[ figures  ] etcd history: " << processes << " processes, " << duration.count()
		<< " ms, " << counts["calls"] << " calls (" << counts["answered"] << " answered, "
		<< counts["timed out"] << " timed out, " << counts["failed otherwise"] << " failed otherwise), "
		<< events.size() << " revisions of records, " << relay_faults << " relay faults";
	for (const auto &[what, n] : member_faults)
		std::cout << ", " << what << " " << n;
	std::cout << "; " << figures.calls << " calls placed in " << figures.states << " states\n";
}

}  // namespace
