// SPDX-License-Identifier: MIT
// This library through the ndbm interface beside SQLite used directly,
// LMDB (at the LMDB engine's discipline, and with MDB_NOSYNC), RocksDB
// and Kyoto Cabinet's hash database, each on its own copy of one set of
// records, timed in turning blocks in one run:
//   store_bench --records=N --data-bytes=B --fill=ORDER --ndbm=PATH
//               --sqlite=FILE --lmdb=FILE --lmdb-nosync=FILE
//               --rocksdb=DIR --kyoto=FILE
//               [--reads=CALLS] [--writes=CALLS] [--lanes=NAME,...]
//               [benchmark flags]
// with the paths as contenders.h takes them; ORDER names how the
// databases were filled (make_database) and ends each benchmark's name,
// operation/records/bytes/order.  Counters STORE_ns are each store's
// nanoseconds per call (per key for the walks), ratio_STORE its time
// over ndbm's.  --lanes runs the named lanes only (names as the counters
// spell them), the others idle, to tell what a lane costs beside the
// others from what it costs alone; the idle lanes' counters mean
// nothing.  Every benchmark leaves the databases holding the records
// they held.
#include "contenders.h"
#include "flags.h"
#include "paired_runs.h"
#include "store_operations.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Settings {
	StoreShape shape{0, 100};
	std::string fill = "key-order";
	std::string ndbm_path, sqlite_path, lmdb_path, lmdb_nosync_path, rocksdb_path, kyoto_path;
	std::uint64_t reads = 20000;
	std::uint64_t writes = 2000;
	std::uint64_t walked_keys = 200000;  // at least, per repetition
	std::array<bool, 6> lanes{true, true, true, true, true, true};
};

constexpr std::size_t contenders = 6;
constexpr std::array<const char *, contenders> names{"ndbm", "sqlite", "lmdb", "lmdb_nosync", "rocksdb", "kyoto"};

// An operation that a lane left idle by --lanes skips.
template <class Op>
struct Gated {
	Op op;
	bool enabled;

	template <class Store>
	void prepare(Store &store, std::uint64_t first, std::uint64_t count) const
	{
		if (enabled)
			op.prepare(store, first, count);
	}
	template <class Store>
	bool run(Store &store, std::uint64_t first, std::uint64_t count) const
	{
		return !enabled || op.run(store, first, count);
	}
	template <class Store>
	void finish(Store &store, std::uint64_t first, std::uint64_t count) const
	{
		if (enabled)
			op.finish(store, first, count);
	}
};

template <class Op>
Gated(Op, bool) -> Gated<Op>;

struct Stores {
	NdbmStore ndbm;
	SqliteCeiling sqlite;
	LmdbStore lmdb;
	LmdbStore lmdb_nosync;
	RocksdbStore rocksdb;
	KyotoStore kyoto;

	// Calls f with store s, numbered as in names.
	template <class F>
	void visit(std::size_t s, F &&f)
	{
		switch (s) {
		case 0:
			f(ndbm);
			break;
		case 1:
			f(sqlite);
			break;
		case 2:
			f(lmdb);
			break;
		case 3:
			f(lmdb_nosync);
			break;
		case 4:
			f(rocksdb);
			break;
		default:
			f(kyoto);
			break;
		}
	}
};

// Each iteration walks every store once for its keys and once reading
// each key's data, in an order that turns with the iterations, and in
// which no walk follows a walk of the same store, whose pages it would
// find in the processor's caches.  Counters
// keys_* and data_* are per key; ndbm_data_over_keys is ndbm's walk with
// data over its walk of keys.
void paired_walk(benchmark::State &state, Stores &stores, const Settings &s)
{
	PairedTiming<contenders> keys(names), data(names);
	std::size_t turn = 0;
	bool right = true;
	for (auto _ : state) {
		for (std::size_t k = 0; k < 2 * contenders; ++k) {
			std::size_t way = (k + turn) % (2 * contenders);
			std::size_t store = way % contenders;
			bool with_data = way >= contenders;
			if (!s.lanes[store])
				continue;
			stores.visit(store, [&](auto &st) {
				std::size_t met = (with_data ? data : keys).time(store, [&] {
					return with_data ? st.walk_with_data() : st.walk_keys();
				});
				right &= met == s.shape.records;
			});
		}
		keys.add_calls(static_cast<double>(s.shape.records));
		data.add_calls(static_cast<double>(s.shape.records));
		++turn;
	}
	if (!right)
		state.SkipWithError("a walk did not meet every key once");
	keys.report(state, "keys_");
	data.report(state, "data_");
	state.counters["ndbm_data_over_keys"] = data.per_call(0) / keys.per_call(0);
}

// The lanes named in a list separated by commas.
std::array<bool, contenders> lanes_named(const std::string &list)
{
	std::array<bool, contenders> lanes{};
	for (std::size_t at = 0; at <= list.size();) {
		std::size_t end = std::min(list.find(',', at), list.size());
		auto name = std::find(names.begin(), names.end(), list.substr(at, end - at));
		if (name == names.end())
			throw std::invalid_argument("unknown lane " + list.substr(at, end - at));
		lanes[static_cast<std::size_t>(name - names.begin())] = true;
		at = end + 1;
	}
	return lanes;
}

// Takes this program's own flags out of argv.
Settings parse_settings(int &argc, char **argv)
{
	Settings s;
	int kept = 1;
	for (int i = 1; i < argc; ++i) {
		std::string_view arg = argv[i];
		std::string v;
		if (!(v = flag_value(arg, "--records=")).empty())
			s.shape.records = std::stoull(v);
		else if (!(v = flag_value(arg, "--data-bytes=")).empty())
			s.shape.data_bytes = std::stoull(v);
		else if (!(v = flag_value(arg, "--ndbm=")).empty())
			s.ndbm_path = v;
		else if (!(v = flag_value(arg, "--sqlite=")).empty())
			s.sqlite_path = v;
		else if (!(v = flag_value(arg, "--fill=")).empty())
			s.fill = v;
		else if (!(v = flag_value(arg, "--lmdb=")).empty())
			s.lmdb_path = v;
		else if (!(v = flag_value(arg, "--lmdb-nosync=")).empty())
			s.lmdb_nosync_path = v;
		else if (!(v = flag_value(arg, "--rocksdb=")).empty())
			s.rocksdb_path = v;
		else if (!(v = flag_value(arg, "--kyoto=")).empty())
			s.kyoto_path = v;
		else if (!(v = flag_value(arg, "--reads=")).empty())
			s.reads = std::stoull(v);
		else if (!(v = flag_value(arg, "--writes=")).empty())
			s.writes = std::stoull(v);
		else if (!(v = flag_value(arg, "--lanes=")).empty())
			s.lanes = lanes_named(v);
		else
			argv[kept++] = argv[i];
	}
	argc = kept;
	if (s.shape.records == 0 || s.ndbm_path.empty() || s.sqlite_path.empty() || s.lmdb_path.empty() ||
		s.lmdb_nosync_path.empty() || s.rocksdb_path.empty() || s.kyoto_path.empty())
		throw std::invalid_argument("usage: store_bench --records=N --data-bytes=B --fill=ORDER "
					    "--ndbm=PATH --sqlite=FILE --lmdb=FILE --lmdb-nosync=FILE "
					    "--rocksdb=DIR --kyoto=FILE");
	return s;
}

std::string name_of(const Settings &s, const char *operation)
{
	return std::string(operation) + "/" + std::to_string(s.shape.records) + "/" +
		std::to_string(s.shape.data_bytes) + "/" + s.fill;
}

// The smallest and largest over the repetitions, of the time and of
// every counter, beside Google Benchmark's mean, median and deviation.
void with_spread(benchmark::internal::Benchmark *benchmark)
{
	benchmark->ComputeStatistics(
		"min", [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); });
	benchmark->ComputeStatistics(
		"max", [](const std::vector<double> &v) { return *std::max_element(v.begin(), v.end()); });
}

template <class Op>
void register_paired(
	const Settings &s, Stores &stores, const char *operation, Op op, std::uint64_t calls, std::uint64_t block)
{
	auto *benchmark = benchmark::RegisterBenchmark(name_of(s, operation).c_str(),
		[&stores, op, block, lanes = s.lanes, next_call = std::uint64_t{0}](benchmark::State &state) mutable {
			run_paired(state, names, block, next_call, Lane{stores.ndbm, Gated{op, lanes[0]}},
				Lane{stores.sqlite, Gated{op, lanes[1]}}, Lane{stores.lmdb, Gated{op, lanes[2]}},
				Lane{stores.lmdb_nosync, Gated{op, lanes[3]}},
				Lane{stores.rocksdb, Gated{op, lanes[4]}}, Lane{stores.kyoto, Gated{op, lanes[5]}});
		})
				  ->Iterations(static_cast<benchmark::IterationCount>(calls))
				  ->UseRealTime()
				  ->Unit(benchmark::kMillisecond);
	with_spread(benchmark);
}

void register_all(const Settings &s, Stores &stores)
{
	register_paired(s, stores, "fetch_present", FetchPresent{{}, s.shape}, s.reads, read_block);
	register_paired(s, stores, "fetch_missing", FetchMissing{{}, s.shape}, s.reads, read_block);
	// New records at most double the database during a repetition.
	std::uint64_t writes = std::min(s.writes, s.shape.records);
	register_paired(s, stores, "insert", Insert{{s.shape}}, writes, write_block);
	register_paired(s, stores, "replace", Replace{{}, s.shape, unused_versions()}, writes, write_block);
	register_paired(s, stores, "delete", Delete{{s.shape}}, writes, write_block);
	std::uint64_t walks = std::max<std::uint64_t>(1, s.walked_keys / s.shape.records);
	with_spread(benchmark::RegisterBenchmark(
		name_of(s, "walk").c_str(), [&stores, &s](benchmark::State &state) { paired_walk(state, stores, s); })
			    ->Iterations(static_cast<benchmark::IterationCount>(walks))
			    ->UseRealTime()
			    ->Unit(benchmark::kMillisecond));
}

}  // namespace

int main(int argc, char **argv)
{
	try {
		Settings s = parse_settings(argc, argv);
		Stores stores{NdbmStore(s.ndbm_path), SqliteCeiling(s.sqlite_path),
			LmdbStore(s.lmdb_path, LmdbSync::nometasync), LmdbStore(s.lmdb_nosync_path, LmdbSync::nosync),
			RocksdbStore(s.rocksdb_path), KyotoStore(s.kyoto_path)};
		register_all(s, stores);
		benchmark::Initialize(&argc, argv);
		if (benchmark::ReportUnrecognizedArguments(argc, argv))
			return 2;
		benchmark::RunSpecifiedBenchmarks();
		benchmark::Shutdown();
	} catch (const std::exception &e) {
		std::fprintf(stderr, "store_bench: %s\n", e.what());
		return 1;
	}
	return 0;
}
