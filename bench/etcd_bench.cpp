// SPDX-License-Identifier: MIT
// The cost of fetch, store and walk through dbm_* on an etcd handle
// beside the same requests made directly through libcurl and
// nlohmann-json, with 1 and with 8 client processes at once:
//   etcd_bench [--records=N] [--data-bytes=B] [--calls=K] [--rounds=R]
//              [--load-records=L]
// starts a three-member cluster of its own on 127.0.0.1, loads N records
// of B bytes, and times the two ways in alternating blocks, R rounds of K
// calls in each client.  Prints a Markdown table of microseconds per call
// (per record for the walk), each the mean over the clients and rounds.
// Then times loads of L records of B bytes, R of each kind: staged into a
// new prefix in one group and published, and, beside it, the same records
// into a prefix that exists in groups of 125 committed one after another
// (which is not all or nothing); prints their milliseconds.
#include "etcd_direct.h"
#include "flags.h"

#include "../tests/etcd/etcd_cluster.h"

#include <ndbm.h>
#include <ndbm/db.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Settings {
	long records = 1000;
	size_t data_bytes = 100;
	long calls = 400;
	int rounds = 5;
	long load_records = 10000;
};

// The most stores a group into a prefix that exists sends as one
// transaction on a default cluster: beside them the handle's receipt and
// the marker, in a transaction nested in one (a group of more is built
// in a generation of its own).
constexpr long group_limit = 125;

enum class Op { fetch, store, walk };
enum class Way { ndbm, direct };

const char *name_of(Op op)
{
	return op == Op::fetch ? "fetch" : op == Op::store ? "store (replace)" : "walk, per record";
}

std::string key_of(long i)
{
	char text[32];
	std::snprintf(text, sizeof text, "key%06ld", i);
	return text;
}

datum as_datum(const std::string &s)
{
	return datum{const_cast<char *>(s.data()), s.size()};
}

// One client's share of a block: times calls operations (walks for Op::walk)
// and returns nanoseconds per call, or a negative number on failure.
double run_client(
	const EtcdCluster &cluster, const std::string &prefix, Op op, Way way, const Settings &s, unsigned seed)
{
	std::mt19937 random(seed);
	std::string data(s.data_bytes, 'd');
	DBM *db = nullptr;
	EtcdDirect *direct = nullptr;
	if (way == Way::ndbm) {
		db = dbm_open(cluster.name(prefix).c_str(), O_RDWR, 0);
		if (db == nullptr)
			return -1;
	} else {
		direct = new EtcdDirect(cluster.client_url(0), prefix);
	}
	auto one = [&](long i) -> long {
		std::string key = key_of(static_cast<long>(random() % static_cast<unsigned>(s.records)));
		std::string out;
		switch (op) {
		case Op::fetch:
			if (db != nullptr)
				return dbm_fetch(db, as_datum(key)).dptr != nullptr ? 1 : -1;
			return direct->fetch(key, out) ? 1 : -1;
		case Op::store:
			data[0] = static_cast<char>('a' + i % 26);
			if (db != nullptr)
				return dbm_store(db, as_datum(key), as_datum(data), DBM_REPLACE) == 0 ? 1 : -1;
			return direct->store(key, data) ? 1 : -1;
		case Op::walk:
			if (direct != nullptr)
				return direct->walk();
			long n = 0;
			for (datum k = dbm_firstkey(db); k.dptr != nullptr; k = dbm_nextkey(db))
				n++;
			return n;
		}
		return -1;
	};
	long calls = op == Op::walk ? std::max(1L, s.calls / 100) : s.calls;
	for (long i = 0; i < 5; i++)
		one(i);
	Clock::time_point start = Clock::now();
	long units = 0;
	for (long i = 0; i < calls; i++) {
		long n = one(i);
		if (n < 0)
			return -1;
		units += n;
	}
	double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
	if (db != nullptr)
		dbm_close(db);
	delete direct;
	return ns / static_cast<double>(units);
}

// Runs clients processes at once; returns their mean nanoseconds per call.
double run_block(const EtcdCluster &cluster, const std::string &prefix, Op op, Way way, const Settings &s, int clients,
	unsigned round)
{
	std::vector<std::pair<pid_t, int>> children;
	for (int c = 0; c < clients; c++) {
		int fds[2];
		if (pipe(fds) != 0)
			throw std::runtime_error("pipe failed");
		pid_t pid = fork();
		if (pid == 0) {
			close(fds[0]);
			double ns = run_client(cluster, prefix, op, way, s, round * 100 + static_cast<unsigned>(c));
			ssize_t written = write(fds[1], &ns, sizeof ns);
			_exit(written == sizeof ns ? 0 : 1);
		}
		close(fds[1]);
		children.emplace_back(pid, fds[0]);
	}
	double total = 0;
	for (auto [pid, fd] : children) {
		double ns = -1;
		if (read(fd, &ns, sizeof ns) != sizeof ns || ns < 0)
			throw std::runtime_error("a client failed");
		close(fd);
		waitpid(pid, nullptr, 0);
		total += ns;
	}
	return total / clients;
}

// Milliseconds of a load of s.load_records records into a new prefix,
// staged in one group and published.
double staged_load_ms(const EtcdCluster &cluster, const std::string &prefix, const Settings &s)
{
	std::string data(s.data_bytes, 'd');
	Clock::time_point start = Clock::now();
	DB *db = db_open_staged(cluster.name(prefix).c_str(), 0644);
	if (db == nullptr || db_begin(db) != 0)
		throw std::runtime_error(std::string("staging: ") + std::strerror(errno));
	for (long i = 0; i < s.load_records; i++)
		if (dbm_store(db, as_datum(key_of(i)), as_datum(data), DBM_REPLACE) != 0)
			throw std::runtime_error(std::string("a staged store: ") + std::strerror(errno));
	if (db_publish(db, 0) != 0)
		throw std::runtime_error(std::string("db_publish: ") + std::strerror(errno));
	return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Milliseconds of the same records into a prefix that exists, in groups
// of group_limit committed one after another.
double group_loads_ms(const EtcdCluster &cluster, const std::string &prefix, const Settings &s)
{
	std::string data(s.data_bytes, 'd');
	Clock::time_point start = Clock::now();
	DBM *db = dbm_open(cluster.name(prefix).c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
	if (db == nullptr)
		throw std::runtime_error(std::string("dbm_open: ") + std::strerror(errno));
	for (long i = 0; i < s.load_records; i++) {
		if ((i % group_limit == 0 && db_begin(db) != 0) ||
			dbm_store(db, as_datum(key_of(i)), as_datum(data), DBM_REPLACE) != 0 ||
			((i + 1) % group_limit == 0 && db_commit(db) != 0))
			throw std::runtime_error(std::string("a group: ") + std::strerror(errno));
	}
	if (s.load_records % group_limit != 0 && db_commit(db) != 0)
		throw std::runtime_error(std::string("the last group: ") + std::strerror(errno));
	dbm_close(db);
	return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void time_loads(const EtcdCluster &cluster, const Settings &s)
{
	double staged = 0, groups = 0;
	for (int round = 0; round < s.rounds; round++) {
		std::string suffix = std::to_string(round);
		staged += staged_load_ms(cluster, "staged" + suffix, s);
		groups += group_loads_ms(cluster, "groups" + suffix, s);
	}
	staged /= s.rounds;
	groups /= s.rounds;
	std::printf("\n| load of %ld records of %zu bytes | ms | µs per record |\n", s.load_records, s.data_bytes);
	std::printf("|---|---|---|\n");
	std::printf("| staged in one group, published (all or nothing) | %.0f | %.1f |\n", staged,
		staged * 1000 / static_cast<double>(s.load_records));
	std::printf("| groups of %ld into a prefix that exists, committed in turn | %.0f | %.1f |\n", group_limit,
		groups, groups * 1000 / static_cast<double>(s.load_records));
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
		else if (!(v = flag_value(argv[i], "--calls=")).empty())
			s.calls = std::stol(v);
		else if (!(v = flag_value(argv[i], "--rounds=")).empty())
			s.rounds = std::stoi(v);
		else if (!(v = flag_value(argv[i], "--load-records=")).empty())
			s.load_records = std::stol(v);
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
		std::string prefix = "bench";
		DBM *db = dbm_open(cluster.name(prefix).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
		if (db == nullptr)
			throw std::runtime_error(std::string("dbm_open: ") + std::strerror(errno));
		std::string data(s.data_bytes, 'd');
		for (long i = 0; i < s.records; i++)
			if (dbm_store(db, as_datum(key_of(i)), as_datum(data), DBM_REPLACE) != 0)
				throw std::runtime_error("loading failed");
		dbm_close(db);

		std::printf("| operation | clients | ndbm on etcd, µs | curl + JSON, µs | ratio |\n");
		std::printf("|---|---|---|---|---|\n");
		for (Op op : {Op::fetch, Op::store, Op::walk}) {
			for (int clients : {1, 8}) {
				double totals[2] = {0, 0};
				for (int round = 0; round < s.rounds; round++) {
					// Alternate which way goes first, so that neither always
					// meets the cluster just after the other's load.
					for (int k = 0; k < 2; k++) {
						Way way = (round + k) % 2 == 0 ? Way::ndbm : Way::direct;
						totals[way == Way::ndbm ? 0 : 1] += run_block(cluster, prefix, op, way,
							s, clients, static_cast<unsigned>(round));
					}
				}
				double ndbm_us = totals[0] / s.rounds / 1000, direct_us = totals[1] / s.rounds / 1000;
				std::printf("| %s | %d | %.1f | %.1f | %.2f |\n", name_of(op), clients, ndbm_us,
					direct_us, ndbm_us / direct_us);
				std::fflush(stdout);
			}
		}
		time_loads(cluster, s);
	} catch (const std::exception &e) {
		std::fprintf(stderr, "etcd_bench: %s\n", e.what());
		return 1;
	}
	return 0;
}
