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
//
// Beside them, through the same relays and faults, a loader builds prefix
// after prefix as staged databases of load_records records, each past
// one cluster transaction, and is killed outright every few seconds
// (another loader goes on); a reader opens the prefixes as they are
// loaded.  Every load is checked against the cluster's history of its
// prefix (load_check.h): nothing written twice, published whole or not at
// all as its result says, and never seen in part.
//   NDBM_ETCD_HISTORY_MS         how long the processes run (6000)
//   NDBM_ETCD_HISTORY_PROCESSES  how many (4)
//   NDBM_SEED                    the seed of the relays' and calls' draws
#include "etcd_cluster.h"
#include "history_check.h"
#include "load_check.h"
#include "lost_answer_proxy.h"
#include "scoped_env.h"

#include "../../lib/libc/db/etcd/etcd_wire.h"
#include "../reliability/run_config.h"
#include "../support/dbm_handle.h"
#include "../support/temp_dir.h"

#include <gtest/gtest.h>

#include <ndbm/db.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <functional>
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
void log_call(FILE *log, char op, const std::string &key, const std::string &value, int status, int err, int64_t start,
	const std::string &group = "")
{
	std::fprintf(log, "%c\t%s\t%s\t%d\t%d\t%lld\t%lld\t%s\n", op, key.c_str(), value.c_str(), status,
		status < 0 && err == ETIMEDOUT ? 1 : 0, static_cast<long long>(start), static_cast<long long>(now_ns()),
		group.c_str());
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
int run_process(const std::string &name, const std::string &log_path, int id, milliseconds duration, uint64_t seed)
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
				failed                          ? -1
					: found.dptr != nullptr ? 0
								: 1,
				err, start);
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

// The tab-separated fields of a line of a log.
std::vector<std::string> fields_of(const std::string &line)
{
	std::vector<std::string> parts;
	std::stringstream in(line);
	for (std::string part; std::getline(in, part, '\t');)
		parts.push_back(part);
	return parts;
}

// The loads: each a staged database of load_records records, more than
// one cluster transaction holds, through the relays; a loader is killed
// each loader_share of the run, and another takes over.
constexpr int load_records = 300;
constexpr milliseconds loader_share{3000};

std::string load_prefix(int loader, int n)
{
	return "load-" + std::to_string(loader) + "-" + std::to_string(n);
}

// Builds the load of prefix under name: 0 once published, else an errno;
// gives it up once end has passed.
int load(const std::string &name, const std::string &prefix, Clock::time_point end)
{
	DB *db = db_open_staged(name.c_str(), 0644);
	if (db == nullptr)
		return errno;
	int err = db_begin(db) == 0 ? 0 : errno;
	for (int i = 0; i < load_records && err == 0; i++) {
		if (Clock::now() > end)
			err = ECANCELED;  // the run is over: given up, unpublished
		else if (dbm_store(db, as_datum(load_key(i)), as_datum(load_value(prefix, i)), DBM_REPLACE) != 0)
			err = errno;
	}
	if (err != 0) {
		dbm_close(db);
		return err;
	}
	return db_publish(db, 0) == 0 ? 0 : errno;
}

// A loader: once start reads a byte (or at once, for -1), loads prefix
// after prefix until its time is up, logging "s PREFIX" before each and
// "e PREFIX ERRNO" after.
int run_loader(const std::string &members, const std::string &log_path, int loader, int start, Clock::time_point end)
{
	char go;
	if (start >= 0 && read(start, &go, 1) != 1)
		return 0;
	FILE *log = std::fopen(log_path.c_str(), "w");
	if (log == nullptr)
		return 2;
	std::setvbuf(log, nullptr, _IOLBF, 0);
	for (int n = 0; Clock::now() < end; n++) {
		std::string prefix = load_prefix(loader, n);
		std::fprintf(log, "s\t%s\n", prefix.c_str());
		int err = load("etcd://" + members + "/" + prefix, prefix, end);
		std::fprintf(log, "e\t%s\t%d\n", prefix.c_str(), err);
	}
	std::fclose(log);
	return 0;
}

// The prefixes the loaders' logs say were begun, and how each ended.
std::vector<LoadRun> read_load_runs(const std::vector<std::string> &paths)
{
	std::vector<LoadRun> runs;
	for (const std::string &path : paths) {
		std::ifstream in(path);
		for (std::string line; std::getline(in, line);) {
			std::vector<std::string> parts = fields_of(line);
			if (parts.size() == 2 && parts[0] == "s")
				runs.push_back({parts[1], false, 0});
			else if (parts.size() == 3 && parts[0] == "e" && !runs.empty() &&
				runs.back().prefix == parts[1])
				runs.back() = {parts[1], true, std::stoi(parts[2])};
		}
	}
	return runs;
}

// Walks the database of prefix on db: how many records, and whether each
// was the load's.  False when a step failed.
bool walk_load(DB *db, const std::string &prefix, size_t &records, bool &right)
{
	records = 0;
	right = true;
	DBT key{}, data{};
	int status;
	for (int flag = DB_SEQ_FIRST; (status = db->seq(db, &key, &data, flag)) == 0; flag = DB_SEQ_NEXT) {
		std::string k(static_cast<const char *>(key.data), key.size);
		std::string d(static_cast<const char *>(data.data), data.size);
		int i = k.size() > 1 && k[0] == 'r' ? std::atoi(k.c_str() + 1) : -1;
		right = right && i >= 0 && i < load_records && k == load_key(i) && d == load_value(prefix, i);
		records++;
	}
	return status == 1;
}

// A reader: opens the prefix being loaded (or, one time in two, any one
// begun) and walks it, logging "a PREFIX" for one not there and
// "o PREFIX RECORDS RIGHT" for one walked whole.
int run_reader(const std::string &members, const std::vector<std::string> &loader_logs, const std::string &log_path,
	Clock::time_point end, uint64_t seed)
{
	FILE *log = std::fopen(log_path.c_str(), "w");
	if (log == nullptr)
		return 2;
	std::setvbuf(log, nullptr, _IOLBF, 0);
	std::mt19937_64 random(seed);
	while (Clock::now() < end) {
		std::this_thread::sleep_for(pace);
		std::vector<LoadRun> runs = read_load_runs(loader_logs);
		if (runs.empty())
			continue;
		const std::string &prefix =
			random() % 2 != 0 ? runs.back().prefix : runs[random() % runs.size()].prefix;
		DbmHandle db(dbm_open(("etcd://" + members + "/" + prefix).c_str(), O_RDONLY, 0));
		if (db == nullptr) {
			if (errno == ENOENT)
				std::fprintf(log, "a\t%s\n", prefix.c_str());
			continue;
		}
		size_t records = 0;
		bool right = false;
		if (walk_load(db.get(), prefix, records, right))
			std::fprintf(log, "o\t%s\t%zu\t%d\n", prefix.c_str(), records, right ? 1 : 0);
	}
	std::fclose(log);
	return 0;
}

std::vector<LoadSight> read_sights(const std::string &path)
{
	std::vector<LoadSight> sights;
	std::ifstream in(path);
	for (std::string line; std::getline(in, line);) {
		std::vector<std::string> parts = fields_of(line);
		if (parts.size() == 2 && parts[0] == "a")
			sights.push_back({parts[1], false, 0, false});
		else if (parts.size() == 4 && parts[0] == "o")
			sights.push_back({parts[1], true, std::stoul(parts[2]), parts[3] == "1"});
	}
	return sights;
}

struct Field {
	char op;
	std::string key, value, group;
	int status, timed_out;
	long long start, end;
};

bool parse_line(const std::string &line, Field &f)
{
	std::vector<std::string> parts = fields_of(line);
	if (parts.size() == 7)
		parts.push_back("");
	if (parts.size() != 8 || parts[0].size() != 1)
		return false;
	f = {parts[0][0], parts[1], parts[2], parts[7], std::stoi(parts[3]), std::stoi(parts[4]), std::stoll(parts[5]),
		std::stoll(parts[6])};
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

// The changes to the keys from first up to end, from the first revision
// on, read by a watch until a change of sentinel shows that all came.
std::string watch_changes(const EtcdCluster &cluster, const std::string &first, const std::string &end,
	const std::string &sentinel, std::vector<KeyChange> &out)
{
	std::string sentinel_text = base64_encode(sentinel);
	Json request = {{"create_request",
		{{"key", base64_encode(first)}, {"range_end", base64_encode(end)}, {"start_revision", "1"}}}};
	std::string text = cluster.stream(0, "/v3/watch", request.dump(),
		[&](const std::string &so_far) { return so_far.find(sentinel_text) != std::string::npos; });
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
			if (kv[0].key == sentinel) {
				saw_sentinel = true;
				continue;
			}
			out.push_back({kv[0].key, event.value("type", "PUT") != "DELETE", kv[0].value,
				kv[0].mod_revision, kv[0].create_revision});
		}
	}
	return saw_sentinel ? "" : "the watch did not reach the sentinel: " + text.substr(0, 400);
}

// The changes to the prefix's records, from its first revision on.
std::string read_events(const EtcdCluster &cluster, const std::string &prefix, std::vector<Event> &out)
{
	EtcdKeys k(prefix);
	std::vector<KeyChange> changes;
	if (std::string problem = watch_changes(cluster, k.first(), k.end(), k.record(sentinel_key), changes);
		!problem.empty())
		return problem;
	for (const KeyChange &c : changes) {
		Event e;
		e.key = std::string(k.record_key_of(c.key));
		e.put = c.put;
		e.value = c.value;
		e.revision = c.revision;
		e.create_revision = c.create_revision;
		out.push_back(e);
	}
	return "";
}

// Each begun prefix as the cluster holds it: its history, through a
// sentinel key put after every process has ended, and a walk of it.
std::string read_load_histories(
	const EtcdCluster &cluster, const std::vector<LoadRun> &runs, std::vector<LoadHistory> &out)
{
	for (const LoadRun &run : runs) {
		EtcdKeys keys(run.prefix);
		std::string sentinel = keys.base() + "z";
		Json put = {{"key", base64_encode(sentinel)}, {"value", ""}};
		if (cluster.post(0, "/v3/kv/put", put.dump()).empty())
			return "the sentinel of " + run.prefix + " could not be put";
		LoadHistory h;
		h.prefix = run.prefix;
		if (std::string problem = watch_changes(cluster, keys.base(), keys.space_end(), sentinel, h.changes);
			!problem.empty())
			return problem;
		DbmHandle db(dbm_open(cluster.name(run.prefix).c_str(), O_RDONLY, 0));
		if (db == nullptr && errno != ENOENT)
			return run.prefix + ": " + std::strerror(errno);
		h.published = db != nullptr;
		if (h.published && !walk_load(db.get(), run.prefix, h.records, h.right))
			return run.prefix + ": the walk failed: " + std::strerror(errno);
		out.push_back(std::move(h));
	}
	return "";
}

// The members' faults, in turn, until the processes' time is up.
void fault_members(
	EtcdCluster &cluster, milliseconds duration, std::mt19937_64 &random, std::map<std::string, int> &done)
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
			cluster.start({victim, (victim + 1) % cluster.size()});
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
	// Each process lists the relays from one of its own.
	auto members = [&](int id) {
		std::string out;
		for (size_t i = 0; i < relays.size(); i++)
			out += (i ? "," : "") + std::string("127.0.0.1:") +
				std::to_string(relays[(id + i) % relays.size()]->port());
		return out;
	};
	std::vector<pid_t> pids;
	auto start = [&](const std::function<int()> &body) {
		pid_t pid = fork();
		if (pid == 0)
			_exit(body());
		pids.push_back(pid);
		return pid;
	};
	for (int id = 0; id < processes; id++)
		ASSERT_GT(start([&] {
			return run_process("etcd://" + members(id) + "/" + prefix, logs / ("p" + std::to_string(id)),
				id, duration, seed);
		}),
			0);
	// The loaders and the reader: each loader but the first starts when
	// the one before has been killed, at the end of its share of the run.
	Clock::time_point end = Clock::now() + duration;
	const int loaders = 1 + static_cast<int>(duration / loader_share);
	std::vector<std::string> loader_logs;
	std::vector<pid_t> loader_pids;
	std::vector<int> go_read, go_write;
	for (int l = 0; l < loaders; l++) {
		loader_logs.push_back(logs / ("loader" + std::to_string(l)));
		int go[2] = {-1, -1};
		ASSERT_TRUE(l == 0 || pipe2(go, O_CLOEXEC) == 0);
		go_read.push_back(go[0]);
		go_write.push_back(go[1]);
		loader_pids.push_back(
			start([&] { return run_loader(members(processes + l), loader_logs[l], l, go_read[l], end); }));
		ASSERT_GT(loader_pids.back(), 0);
	}
	start([&] { return run_reader(members(processes + loaders), loader_logs, logs / "reader", end, seed); });
	for (int fd : go_read)
		if (fd >= 0)
			close(fd);
	for (const auto &relay : relays)
		relay->serve();
	std::thread kill_loaders([&] {
		for (int l = 0; l + 1 < loaders; l++) {
			std::this_thread::sleep_for(duration / loaders);
			kill(loader_pids[l], SIGKILL);
			[[maybe_unused]] ssize_t n = write(go_write[l + 1], "g", 1);
			close(go_write[l + 1]);
		}
	});
	std::mt19937_64 random(seed);
	std::map<std::string, int> member_faults;
	// A member that does not serve again in time throws; the loaders'
	// killer and the processes are waited for all the same.
	std::string faults_failed;
	try {
		fault_members(cluster, duration, random, member_faults);
	} catch (const std::exception &e) {
		faults_failed = e.what();
	}
	kill_loaders.join();
	EXPECT_EQ(wait_for(pids, duration), 0) << "a process outlived its time by far";
	ASSERT_EQ(faults_failed, "");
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

	std::vector<LoadRun> runs = read_load_runs(loader_logs);
	std::vector<LoadSight> sights = read_sights(logs / "reader");
	std::vector<LoadHistory> histories;
	ASSERT_EQ(read_load_histories(cluster, runs, histories), "");
	EXPECT_EQ(check_loads(runs, sights, histories, load_records), "");

	std::map<std::string, size_t> counts;
	for (const LoadHistory &h : histories)
		counts[h.published ? "loads published" : "loads not published"]++;
	std::string load_errors;
	for (const LoadRun &r : runs) {
		counts[!r.ended ? "loads killed" : r.err == 0 ? "loads succeeded" : "loads failed"]++;
		if (r.ended && r.err != 0)
			load_errors += std::string(load_errors.empty() ? " (" : ", ") + std::strerror(r.err);
	}
	if (!load_errors.empty())
		load_errors += ")";
	for (const LoadSight &s : sights)
		counts[s.found ? "loads seen whole" : "loads not there yet"]++;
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
	std::cout << "[ figures  ] etcd history: " << processes << " processes, " << duration.count() << " ms, "
		  << counts["calls"] << " calls (" << counts["answered"] << " answered, " << counts["timed out"]
		  << " timed out, " << counts["failed otherwise"] << " failed otherwise), " << events.size()
		  << " revisions of records, " << relay_faults << " relay faults";
	for (const auto &[what, n] : member_faults)
		std::cout << ", " << what << " " << n;
	std::cout << "; " << figures.calls << " calls placed in " << figures.states << " states; loads of "
		  << load_records << " records: " << runs.size() << " begun";
	for (const char *what : {"loads succeeded", "loads failed", "loads killed", "loads published",
		     "loads seen whole", "loads not there yet"})
		std::cout << ", " << counts[what] << " " << (what + 6)
			  << (std::string(what) == "loads failed" ? load_errors : "");
	std::cout << "\n";
}

}  // namespace
