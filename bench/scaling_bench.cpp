// The store through ndbm on a small and a large database, timed in
// alternating blocks in one run, so that each operation's cost at the
// large size is measured beside its cost at the small one:
//   scaling_bench --small=PATH --small-records=N --large=PATH --large-records=M
//                 [--data-bytes=B] [--reads=CALLS] [--writes=CALLS]
//                 [benchmark flags]
// opens PATH.db of each through dbm_open.  Counters small_ns and large_ns
// are nanoseconds per call (per key for the walk), ratio_large their
// ratio.
#include "flags.h"
#include "ndbm_store.h"
#include "paired_runs.h"
#include "store_operations.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

// Times the same operations on a small and a large ndbm database and reports their costs side by
// side. The settings are parsed first, then both stores are opened, and each operation is
// registered as one benchmark that works on the pair. Nothing is timed until main runs the
// registered benchmarks. Their lambdas refer to the stores, and the walk also to the settings, so
// both objects must live until the run is over.
struct Settings {
	StoreShape small{0, 100};
	StoreShape large{0, 100};
	std::string small_path;
	std::string large_path;
	std::uint64_t reads = 20000;
	std::uint64_t writes = 2000;
};

struct Stores {
	NdbmStore small;
	NdbmStore large;
};

// Takes this program's flags out of argv and moves the others forward in their old order for the
// benchmark library. A number that std::stoull cannot read throws, which main reports with exit
// status 1.
Settings parse_settings(int &argc, char **argv)
{
	Settings s;
	std::size_t data_bytes = 100;
	// Starts at 1 so that the program name keeps its place.
	int kept = 1;
	for (int i = 1; i < argc; ++i) {
		std::string_view arg = argv[i];
		std::string v;
		// An empty result means trying the next flag; an argument that gives no value for any of
		// them is kept.
		if (!(v = flag_value(arg, "--small=")).empty())
			s.small_path = v;
		else if (!(v = flag_value(arg, "--small-records=")).empty())
			s.small.records = std::stoull(v);
		else if (!(v = flag_value(arg, "--large=")).empty())
			s.large_path = v;
		else if (!(v = flag_value(arg, "--large-records=")).empty())
			s.large.records = std::stoull(v);
		else if (!(v = flag_value(arg, "--data-bytes=")).empty())
			data_bytes = std::stoull(v);
		else if (!(v = flag_value(arg, "--reads=")).empty())
			s.reads = std::stoull(v);
		else if (!(v = flag_value(arg, "--writes=")).empty())
			s.writes = std::stoull(v);
		else
			argv[kept++] = argv[i];
	}
	// With argc 6, four flags taken and one left over, kept ends at 2, so the library sees the
	// program name and that one flag.
	argc = kept;
	s.small.data_bytes = s.large.data_bytes = data_bytes;
	// paired_walk divides by the small record count, so zero must not get past here. Equal sizes
	// are accepted.
	if (s.small.records == 0 || s.large.records < s.small.records || s.small_path.empty() ||
	    s.large_path.empty())
		throw std::invalid_argument("usage: scaling_bench --small=PATH --small-records=N "
					    "--large=PATH --large-records=M");
	return s;
}

// Sizes of 1000 and 50000 records with 100 data bytes give a name such as insert/1000/50000/100.
std::string name_of(const Settings &s, const char *operation)
{
	return std::string(operation) + "/" + std::to_string(s.small.records) + "/" +
	       std::to_string(s.large.records) + "/" + std::to_string(s.small.data_bytes);
}

template <class Op>
void register_paired(const Settings &s, Stores &stores, const char *operation, Op small_op,
	Op large_op, std::uint64_t calls, std::uint64_t block)
{
	// next_call lives in the closure, which is why the lambda is mutable: its value lasts from one
	// call of the lambda to the next. The operations are copied in, while the stores are shared by
	// all the benchmarks.
	benchmark::RegisterBenchmark(name_of(s, operation).c_str(),
		[&stores, small_op, large_op, block, next_call = std::uint64_t{0}](
			benchmark::State &state) mutable {
			run_paired(state, {"small", "large"}, block, next_call,
				Lane{stores.small, small_op}, Lane{stores.large, large_op});
		})
		->Iterations(static_cast<benchmark::IterationCount>(calls))
		->UseRealTime()
		->Unit(benchmark::kMillisecond);
}

// Each iteration walks the large database once and the small one as often
// as makes as many keys, in an order that turns with the iterations.
void paired_walk(benchmark::State &state, Stores &stores, const Settings &s)
{
	PairedTiming<2> timing({"small", "large"});
	// With 1000 and 10500 records this is 10 walks, 10000 keys against 10500. The remainder does
	// not distort the cost per key, since add_calls is given the keys really expected on each
	// side.
	std::uint64_t small_walks = std::max<std::uint64_t>(1, s.large.records / s.small.records);
	bool small_first = true;
	// Collects the outcome of each walk without leaving the loop, so a wrong count is reported
	// once, after the timing.
	bool right = true;
	for (auto _ : state) {
		for (int turn = 0; turn < 2; ++turn) {
			// When small_first is true, turn 0 takes the small store and turn 1 the large one;
			// when it is false, the comparison swaps them.
			if ((turn == 0) == small_first) {
				for (std::uint64_t w = 0; w < small_walks; ++w)
					right &= timing.time(0, [&] { return stores.small.walk_keys(); }) ==
						 s.small.records;
				timing.add_calls(0, static_cast<double>(small_walks * s.small.records));
			} else {
				right &= timing.time(1, [&] { return stores.large.walk_keys(); }) ==
					 s.large.records;
				timing.add_calls(1, static_cast<double>(s.large.records));
			}
		}
		small_first = !small_first;
	}
	if (!right)
		state.SkipWithError("a walk did not meet every key once");
	timing.report(state);
}

void register_all(const Settings &s, Stores &stores)
{
	const StoreShape &a = s.small, &b = s.large;
	std::uint64_t versions = unused_versions();
	register_paired(s, stores, "fetch_present", FetchPresent{{}, a}, FetchPresent{{}, b},
		s.reads, read_block);
	register_paired(s, stores, "fetch_missing", FetchMissing{{}, a}, FetchMissing{{}, b},
		s.reads, read_block);
	// Holds the writes to the small database's record count: 2000 writes asked for on 500 records
	// become 500, for both stores.
	std::uint64_t writes = std::min(s.writes, a.records);
	register_paired(s, stores, "insert", Insert{{a}}, Insert{{b}}, writes, write_block);
	register_paired(s, stores, "replace", Replace{{}, a, versions}, Replace{{}, b, versions},
		writes, write_block);
	register_paired(s, stores, "delete", Delete{{a}}, Delete{{b}}, writes, write_block);
	benchmark::RegisterBenchmark(name_of(s, "walk").c_str(),
		[&stores, &s](benchmark::State &state) { paired_walk(state, stores, s); })
		->Iterations(1)
		->UseRealTime()
		->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char **argv)
{
	try {
		// Must come before Initialize and the check for unrecognized arguments, which would
		// otherwise reject this program's own flags.
		Settings s = parse_settings(argc, argv);
		Stores stores{NdbmStore(s.small_path), NdbmStore(s.large_path)};
		register_all(s, stores);
		benchmark::Initialize(&argc, argv);
		if (benchmark::ReportUnrecognizedArguments(argc, argv))
			return 2;
		benchmark::RunSpecifiedBenchmarks();
		benchmark::Shutdown();
	} catch (const std::exception &e) {
		std::fprintf(stderr, "scaling_bench: %s\n", e.what());
		return 1;
	}
	return 0;
}
