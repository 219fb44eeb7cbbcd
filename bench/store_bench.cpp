// The store through the ndbm interface beside SQLite used directly, on two
// copies of one database file, timed in alternating blocks in one run:
//   store_bench --records=N --data-bytes=B --ndbm=PATH --sqlite=FILE
//               [--reads=CALLS] [--writes=CALLS] [--rss-out=FILE]
//               [benchmark flags]
// opens PATH.db through dbm_open and FILE through SQLite.  Every
// benchmark leaves both databases holding the records they held.
#include "flags.h"
#include "ndbm_store.h"
#include "paired_runs.h"
#include "peak_rss.h"
#include "sqlite_ceiling.h"
#include "store_operations.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

struct Settings {
	StoreShape shape{0, 100};
	std::string ndbm_path;
	std::string sqlite_path;
	std::string rss_out;
	std::uint64_t reads = 20000;
	std::uint64_t writes = 2000;
	std::uint64_t walked_keys = 200000;  // at least, per repetition
};


struct Stores {
	NdbmStore ndbm;
	SqliteCeiling sqlite;
};

// Each iteration walks every key once through ndbm and in each of the
// ways SQLite can, in an order that turns with the iterations.
void paired_walk(benchmark::State &state, Stores &stores, const Settings &s)
{
	constexpr std::size_t ways = 5;
	PairedTiming<ways> timing({"ndbm", "stepping", "seeking", "seeking_data", "batched"});
	std::size_t turn = 0;
	bool right = true;
	for (auto _ : state) {
		for (std::size_t k = 0; k < ways; ++k) {
			std::size_t way = (k + turn) % ways;
			std::size_t keys = timing.time(way, [&] {
				switch (way) {
				case 0: return stores.ndbm.walk();
				case 1: return stores.sqlite.walk_stepping();
				case 2: return stores.sqlite.walk_seeking();
				case 3: return stores.sqlite.walk_seeking_with_data();
				default: return stores.sqlite.walk_batched();
				}
			});
			right &= keys == s.shape.records;
		}
		timing.add_calls(static_cast<double>(s.shape.records));
		++turn;
	}
	if (!right)
		state.SkipWithError("a walk did not meet every key once");
	timing.report(state);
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
		else if (!(v = flag_value(arg, "--rss-out=")).empty())
			s.rss_out = v;
		else if (!(v = flag_value(arg, "--reads=")).empty())
			s.reads = std::stoull(v);
		else if (!(v = flag_value(arg, "--writes=")).empty())
			s.writes = std::stoull(v);
		else
			argv[kept++] = argv[i];
	}
	argc = kept;
	if (s.shape.records == 0 || s.ndbm_path.empty() || s.sqlite_path.empty())
		throw std::invalid_argument(
			"usage: store_bench --records=N --data-bytes=B --ndbm=PATH --sqlite=FILE");
	return s;
}

std::string name_of(const Settings &s, const char *operation)
{
	return std::string(operation) + "/" + std::to_string(s.shape.records) + "/" +
	       std::to_string(s.shape.data_bytes);
}

template <class Op>
void register_paired(const Settings &s, Stores &stores, const char *operation, Op op,
	std::uint64_t calls, std::uint64_t block)
{
	benchmark::RegisterBenchmark(name_of(s, operation).c_str(),
		[&stores, op, block, next_call = std::uint64_t{0}](benchmark::State &state) mutable {
			run_paired(state, {"ndbm", "sqlite"}, stores.ndbm, op, stores.sqlite, op, block,
				next_call);
		})
		->Iterations(static_cast<benchmark::IterationCount>(calls))
		->UseRealTime()
		->Unit(benchmark::kMillisecond);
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
	benchmark::RegisterBenchmark(name_of(s, "walk").c_str(),
		[&stores, &s](benchmark::State &state) { paired_walk(state, stores, s); })
		->Iterations(static_cast<benchmark::IterationCount>(walks))
		->UseRealTime()
		->Unit(benchmark::kMillisecond);
}

void write_peak_rss(const Settings &s)
{
	if (s.rss_out.empty())
		return;
	if (std::FILE *out = std::fopen(s.rss_out.c_str(), "w")) {
		std::fprintf(out, "%llu\t%zu\t%ld\n", static_cast<unsigned long long>(s.shape.records),
			s.shape.data_bytes, peak_rss_kib());
		std::fclose(out);
	}
}

}  // namespace

int main(int argc, char **argv)
{
	try {
		Settings s = parse_settings(argc, argv);
		Stores stores{NdbmStore(s.ndbm_path), SqliteCeiling(s.sqlite_path)};
		register_all(s, stores);
		benchmark::Initialize(&argc, argv);
		if (benchmark::ReportUnrecognizedArguments(argc, argv))
			return 2;
		benchmark::RunSpecifiedBenchmarks();
		benchmark::Shutdown();
		write_peak_rss(s);
	} catch (const std::exception &e) {
		std::fprintf(stderr, "store_bench: %s\n", e.what());
		return 1;
	}
	return 0;
}
