// SPDX-License-Identifier: MIT
// Long random sequences of every operation, each result checked against
// an in-memory model of the database.
#include "model_runner.h"
#include "run_config.h"

#include "../test_support.h"

#include <gtest/gtest.h>

#include <iostream>

namespace {

class ReliabilityModel : public testing::TestWithParam<uint64_t> {};

TEST_P(ReliabilityModel, RandomOperationsAgreeWithTheModel)
{
	const long steps = count_from_env("NDBM_STEPS", 3000);
	const uint64_t seed = GetParam();
	SCOPED_TRACE(replay_hint(seed) + " NDBM_STEPS=" + std::to_string(steps));
	TempDir dir;
	ModelRunner runner(dir / "db");
	// An expectation, not an assertion, so the figures below are printed after a mismatch too.
	EXPECT_EQ(run_model(runner, seed, steps), "");
	std::cout << "[ figures  ] model, seed " << seed << ": " << runner.operations() << " operations checked, "
		  << runner.failed_groups() << " groups failed by the file size limit, " << runner.forks()
		  << " forks\n";
}

#ifdef NDBM_TEST_LMDB
// The same on the LMDB engine, which writes a group's pages at its commit.
class ReliabilityModelLmdb : public testing::TestWithParam<uint64_t> {};

TEST_P(ReliabilityModelLmdb, RandomOperationsAgreeWithTheModel)
{
	const long steps = count_from_env("NDBM_STEPS", 3000);
	const uint64_t seed = GetParam();
	SCOPED_TRACE(replay_hint(seed) + " NDBM_STEPS=" + std::to_string(steps));
	TempDir dir;
	ModelFaults faults;
	// The other faults keep their defaults, so the file size limit, fork and read groups are still
	// exercised here.
	faults.limit_fails_the_commit = true;
	ModelRunner runner("lmdb://" + (dir / "db"), faults);
	EXPECT_EQ(run_model(runner, seed, steps), "");
	std::cout << "[ figures  ] lmdb model, seed " << seed << ": " << runner.operations() << " operations checked, "
		  << runner.failed_groups() << " groups failed by the file size limit, " << runner.forks()
		  << " forks\n";
}

INSTANTIATE_TEST_SUITE_P(Seeds, ReliabilityModelLmdb, testing::ValuesIn(seeds_from_env({1, 2, 3, 4})),
	seed_name<testing::TestParamInfo<uint64_t>>);
#endif

INSTANTIATE_TEST_SUITE_P(Seeds, ReliabilityModel, testing::ValuesIn(seeds_from_env({1, 2, 3, 4, 5, 6, 7, 8})),
	seed_name<testing::TestParamInfo<uint64_t>>);

}  // namespace
