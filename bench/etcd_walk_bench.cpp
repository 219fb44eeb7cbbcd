// SPDX-License-Identifier: MIT
// dbmtool's commands that read a whole etcd prefix, beside etcdctl doing
// the same reads in the same run:
//   etcd_walk_bench [--records=N] [--data-bytes=B] [--rounds=R]
// starts a three-member cluster of its own on 127.0.0.1, loads N records
// of B bytes (100,000 of 100 by default) under the prefix "bench", and
// times, R rounds in turn, each command as a process of its own:
// dbmtool's keys, dump, check and copy (into a file database) against
// etcdctl get --prefix of the same keys, and dbmtool's count, info and
// compact (which refuses) against etcdctl get --prefix --limit=1, whose
// answer counts them (etcdctl 3.4 has no --count-only).  Prints a
// Markdown table: each command's median seconds, and the median of its
// ratios to etcdctl's run of the same round, with their spread, beside
// the target (2).
#include "flags.h"
#include "median.h"

#include "../tests/etcd/etcd_cluster.h"
#include "../tests/support/temp_dir.h"

#include <ndbm.h>
#include <ndbm/db.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Settings {
	long records = 100000;
	size_t data_bytes = 100;
	int rounds = 5;
};

constexpr double target_ratio = 2;
const char etcdctl[] = "/usr/bin/etcdctl";

struct Command {
	const char *name;
	std::vector<std::string> args;  // after the program
	bool against_count;             // compared with the counting read, else the whole read
	bool may_fail = false;          // compact refuses
};

// Runs program with args, its output to /dev/null; returns its seconds.
double run(const std::string &program, const std::vector<std::string> &args, bool may_fail)
{
	std::vector<std::string> all = {program};
	all.insert(all.end(), args.begin(), args.end());
	std::vector<char *> argv;
	for (std::string &a : all)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	Clock::time_point start = Clock::now();
	pid_t pid = fork();
	if (pid < 0)
		throw std::runtime_error("fork failed");
	if (pid == 0) {
		int null = open("/dev/null", O_WRONLY);
		dup2(null, STDOUT_FILENO);
		if (may_fail)
			dup2(null, STDERR_FILENO);
		setenv("ETCDCTL_API", "3", 1);
		execv(argv[0], argv.data());
		_exit(127);
	}
	int status = 0;
	waitpid(pid, &status, 0);
	double seconds = std::chrono::duration<double>(Clock::now() - start).count();
	if (!may_fail && (!WIFEXITED(status) || WEXITSTATUS(status) != 0))
		throw std::runtime_error(program + " " + args.back() + " failed");
	return seconds;
}

void load(const EtcdCluster &cluster, const Settings &s)
{
	DB *db = db_open_staged(cluster.name("bench").c_str(), 0644);
	if (db == nullptr || db_begin(db) != 0)
		throw std::runtime_error(std::string("staging: ") + std::strerror(errno));
	std::string data(s.data_bytes, 'd');
	for (long i = 0; i < s.records; i++) {
		char key[32];
		std::snprintf(key, sizeof key, "key%07ld", i);
		if (dbm_store(db, datum{key, std::strlen(key)}, datum{data.data(), data.size()}, DBM_REPLACE) != 0)
			throw std::runtime_error(std::string("a store: ") + std::strerror(errno));
	}
	if (db_publish(db, 0) != 0)
		throw std::runtime_error(std::string("db_publish: ") + std::strerror(errno));
}

Settings parse(int argc, char **argv)
{
	Settings s;
	for (int i = 1; i < argc; i++) {
		std::string v;
		if (!(v = flag_value(argv[i], "--records=")).empty())
			s.records = std::stol(v);
		else if (!(v = flag_value(argv[i], "--data-bytes=")).empty())
			s.data_bytes = std::stoul(v);
		else if (!(v = flag_value(argv[i], "--rounds=")).empty())
			s.rounds = std::stoi(v);
		else
			throw std::runtime_error(std::string("unknown flag ") + argv[i]);
	}
	return s;
}

}  // namespace

int main(int argc, char **argv)
{
	try {
		Settings s = parse(argc, argv);
		EtcdCluster cluster;
		load(cluster, s);
		TempDir dir;
		std::string name = cluster.name("bench"), endpoint = "--endpoints=" + cluster.client_url(0);
		const std::vector<std::string> whole = {endpoint, "get", "--prefix", "bench"};
		const std::vector<std::string> counted = {
			endpoint, "get", "--prefix", "bench", "--limit=1", "-w", "json"};
		const std::vector<Command> commands = {
			{"keys", {name, "keys"}, false},
			{"dump", {name, "dump"}, false},
			{"check", {name, "check"}, false},
			{"copy to a file", {name, "copy", dir / "copy"}, false},
			{"count", {name, "count"}, true},
			{"info", {name, "info"}, true},
			{"compact (refused)", {name, "compact"}, true, true},
		};
		std::vector<std::vector<double>> seconds(commands.size()), ratios(commands.size());
		std::vector<double> whole_seconds, count_seconds;
		for (int round = 0; round < s.rounds; round++) {
			double w = run(etcdctl, whole, false), c = run(etcdctl, counted, false);
			whole_seconds.push_back(w);
			count_seconds.push_back(c);
			for (size_t i = 0; i < commands.size(); i++) {
				unlink((dir / "copy.db").c_str());
				double t = run(DBMTOOL_PATH, commands[i].args, commands[i].may_fail);
				seconds[i].push_back(t);
				ratios[i].push_back(t / (commands[i].against_count ? c : w));
			}
		}
		std::printf("%ld records of %zu bytes, %d rounds; etcdctl get --prefix %.3f s, with --limit=1 %.3f s "
			    "(medians)\n\n",
			s.records, s.data_bytes, s.rounds, median(whole_seconds), median(count_seconds));
		std::printf("| dbmtool | against etcdctl | s | ratio | spread | target |\n|---|---|---|---|---|---|\n");
		for (size_t i = 0; i < commands.size(); i++) {
			auto [low, high] = std::minmax_element(ratios[i].begin(), ratios[i].end());
			std::printf("| %s | %s | %.3f | %.2f | %.2f to %.2f | %s |\n", commands[i].name,
				commands[i].against_count ? "get --prefix --limit=1" : "get --prefix",
				median(seconds[i]), median(ratios[i]), *low, *high,
				median(ratios[i]) <= target_ratio ? "met" : "not met");
		}
	} catch (const std::exception &e) {
		std::fprintf(stderr, "etcd_walk_bench: %s\n", e.what());
		return 1;
	}
	return 0;
}
