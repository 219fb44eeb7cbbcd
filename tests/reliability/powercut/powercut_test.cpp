// SPDX-License-Identifier: MIT
// Power cuts at random moments of each workload: after every cut the
// database opens read-only and read-write (or is not there yet), SQLite
// finds it whole, and it holds the records of a prefix of the calls that
// takes in every call promised durable that had returned.
//   NDBM_POWERCUT_CUTS=n   cuts of each workload, spread over its seeds
//   NDBM_POWERCUT_SEEDS=n  runs of each workload, from seeds 1 to n
//   NDBM_SEED=s            the run from seed s alone
//   NDBM_POWERCUT_CUT=i    cut number i of each run alone
#include "powercut.h"

#include "../run_config.h"
#include "../../support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <numeric>

namespace {

using namespace powercut;

const Programs programs{POWERCUT_WORKLOAD, POWERCUT_INTERPOSER};

// Cuts that found faults, kept so that each fix stays proven.
struct KnownCut {
	const char *workload;
	uint64_t seed;
	uint64_t number;
};
const std::vector<KnownCut> known_cuts = {
	{"groups", 1, 1},          // a group that had returned rolled back: its commit was not synced
	{"failed_groups", 1, 2},   // the same
	{"checkpoints", 1, 1},     // the same, between checkpoints
	{"creation", 1, 3},        // a close that had returned left a journal, which a read-only open refused
	{"truncation", 2, 55},     // an open that had returned left the journal of its switch to the log
	{"truncation", 1, 190},    // the same
	{"single_calls", 2, 331},  // a close's checkpoint tore the first page, the index was lost: a reader refused
	{"groups", 1, 35},         // the same
};

std::vector<uint64_t> run_seeds()
{
	std::vector<uint64_t> seeds(static_cast<size_t>(count_from_env("NDBM_POWERCUT_SEEDS", 2)));
	std::iota(seeds.begin(), seeds.end(), 1);
	return seeds_from_env(seeds);
}

std::string replay(const std::string &workload, uint64_t seed, uint64_t number)
{
	return "replay with --gtest_filter='*" + workload + "*' NDBM_SEED=" + std::to_string(seed) +
		" NDBM_POWERCUT_CUT=" + std::to_string(number);
}

// One recorded run of workload from seed, and its cuts.
class RecordedWorkload {
public:
	RecordedWorkload(const std::string &workload, uint64_t seed, const std::string &prefix = "")
	    : workload_(workload), seed_(seed)
	{
		std::filesystem::create_directory(dir_ / "disk");
		run_ = record_run(programs, workload, seed, dir_ / "disk", dir_.path(), prefix);
		if (run_->failure.empty())
			model_.emplace(*run_);
	}

	const std::string &failure() const { return run_->failure; }

	// Checks cut number; false when it found a fault.
	bool cut(uint64_t number, CutFigures &figures)
	{
		std::string problem = try_cut(*run_, *model_, seed_, number, dir_.path(), figures);
		EXPECT_EQ(problem, "") << workload_ << " from seed " << seed_ << ", cut " << number << ": "
				       << replay(workload_, seed_, number);
		return problem.empty();
	}

	const Run &run() const { return *run_; }
	size_t ops() const { return run_->ops.size(); }
	size_t calls() const { return run_->calls.size(); }

private:
	std::string workload_;
	uint64_t seed_;
	TempDir dir_;
	std::unique_ptr<Run> run_;
	std::optional<DiskModel> model_;
};

void print_figures(const std::string &what, const CutFigures &f)
{
	const CutTally &t = f.tally;
	std::cout << "[ figures  ] power cuts, " << what << ": " << t.cuts << " cuts; found no database "
		  << f.found_absent << ", every call begun " << f.found_whole << ", fewer " << f.found_rolled_back
		  << " (" << f.calls_rolled_back << " calls rolled back in all); writes synced " << t.writes_synced
		  << ", unsynced kept " << t.writes_kept << ", lost " << t.writes_lost << ", torn " << t.writes_torn
		  << "; names synced " << t.names_synced << ", unsynced kept " << t.names_kept << ", lost "
		  << t.names_lost << "; read-only opens refused for a journal " << f.read_only_refused << "\n";
}

// Cuts of each run of workload from the seeds, on databases named with prefix.
void cut_runs(const std::string &workload, const std::string &prefix)
{
	std::vector<uint64_t> seeds = run_seeds();
	const long cuts = count_from_env("NDBM_POWERCUT_CUTS", 40);
	const long only = count_from_env("NDBM_POWERCUT_CUT", -1);
	const uint64_t per_seed =
		static_cast<uint64_t>((cuts + static_cast<long>(seeds.size()) - 1) / static_cast<long>(seeds.size()));
	CutFigures figures;
	int faults = 0;
	for (uint64_t seed : seeds) {
		RecordedWorkload run(workload, seed, prefix);
		ASSERT_EQ(run.failure(), "") << workload << " from seed " << seed;
		std::cout << "[ run      ] " << workload << " from seed " << seed << ": " << run.calls() << " calls, "
			  << run.ops() << " operations logged\n";
		for (uint64_t number = 0; number < per_seed && faults < 3; number++)
			if (only < 0 || number == static_cast<uint64_t>(only))
				faults += !run.cut(number, figures);
	}
	print_figures(prefix + workload, figures);
}

class PowerCut : public testing::TestWithParam<std::string> {};

TEST_P(PowerCut, NoCutDamagesTheDatabaseOrLosesWhatWasSynced)
{
	cut_runs(GetParam(), "");
}

std::vector<std::string> workload_names()
{
	std::vector<std::string> names;
	for (const Workload &w : workloads())
		names.emplace_back(w.name);
	return names;
}

INSTANTIATE_TEST_SUITE_P(Workloads, PowerCut, testing::ValuesIn(workload_names()),
	[](const testing::TestParamInfo<std::string> &info) { return info.param; });

#ifdef NDBM_TEST_LMDB
// The same on the LMDB engine, but for the workload of the file engine's
// log checkpoints, which LMDB has no part like.
class PowerCutLmdb : public testing::TestWithParam<std::string> {};

TEST_P(PowerCutLmdb, NoCutDamagesTheDatabaseOrLosesWhatWasSynced)
{
	cut_runs(GetParam(), "lmdb://");
}

std::vector<std::string> lmdb_workload_names()
{
	std::vector<std::string> names = workload_names();
	std::erase(names, "checkpoints");
	return names;
}

INSTANTIATE_TEST_SUITE_P(Workloads, PowerCutLmdb, testing::ValuesIn(lmdb_workload_names()),
	[](const testing::TestParamInfo<std::string> &info) { return info.param; });
#endif

// The syncs of files (fsync, fdatasync) a call made while it ran.
size_t file_syncs_in(const Run &run, const Call &call)
{
	size_t syncs = 0;
	for (size_t i = call.begin; i < call.done; i++)
		syncs += run.ops[i].kind == LogKind::sync;
	return syncs;
}

// A store made durable before the next costs the file engine one sync of
// one file, as a commit of SQLite's own at synchronous=FULL does: the
// sync slot and a group's commit sync the log alone.
TEST(PowerCutSyncs, AStoreMadeDurableSyncsOneFile)
{
	RecordedWorkload recorded("durable_stores", 1);
	ASSERT_EQ(recorded.failure(), "");
	const powercut::Run &run = recorded.run();
	size_t durable_calls = 0;
	for (const Call &call : run.calls) {
		if (call.record.kind != CallKind::sync && call.record.kind != CallKind::group)
			continue;
		durable_calls++;
		EXPECT_EQ(file_syncs_in(run, call), 1u)
			<< name_of(call.record.kind) << " call at operation " << call.begin;
	}
	EXPECT_EQ(durable_calls, 16u);
}

TEST(PowerCutKnown, TheCutsThatFoundFaultsFindNone)
{
	CutFigures figures;
	for (const KnownCut &known : known_cuts) {
		RecordedWorkload run(known.workload, known.seed);
		ASSERT_EQ(run.failure(), "") << known.workload << " from seed " << known.seed;
		run.cut(known.number, figures);
	}
}

}  // namespace
