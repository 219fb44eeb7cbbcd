// SPDX-License-Identifier: MIT
// Random sequences of every operation on an etcd prefix, each result
// checked against an in-memory model, as the model test does on files.
#include "shared_cluster.h"

#include "../reliability/model_runner.h"
#include "../reliability/run_config.h"

#include <gtest/gtest.h>

#include <iostream>

namespace {

class EtcdModel : public ::testing::TestWithParam<uint64_t> {};

TEST_P(EtcdModel, RandomOperationsAgreeWithTheModel)
{
	const long steps = count_from_env("NDBM_ETCD_STEPS", 400);
	uint64_t seed = GetParam();
	SCOPED_TRACE("seed " + std::to_string(seed) + ", " + replay_hint(seed) +
		" NDBM_ETCD_STEPS=" + std::to_string(steps));
	ModelFaults etcd;
	etcd.file_size_limit = false;
	etcd.fork = false;
	ModelRunner runner(shared_cluster().name(unique_prefix("model")), etcd);
	EXPECT_EQ(run_model(runner, seed, steps), "");
	std::cout << "[ figures  ] etcd model: seed " << seed << ", " << runner.operations() << " operations checked\n";
}

INSTANTIATE_TEST_SUITE_P(Seeds, EtcdModel, ::testing::ValuesIn(seeds_from_env({1, 2, 3})));

}  // namespace
