// Long random sequences of every operation, each result checked against
// an in-memory model of the database.
#include "model_runner.h"
#include "run_config.h"

#include "../test_support.h"

#include <gtest/gtest.h>

#include <iostream>

namespace {

TEST(ReliabilityModel, RandomOperationsAgreeWithTheModel)
{
	const long steps = count_from_env("NDBM_STEPS", 3000);
	uint64_t operations = 0, failed_groups = 0, forks = 0;
	std::vector<uint64_t> seeds = seeds_from_env({1, 2, 3, 4, 5, 6, 7, 8});
	for (uint64_t seed : seeds) {
		SCOPED_TRACE("seed " + std::to_string(seed) + ", " + replay_hint(seed) +
			" NDBM_STEPS=" + std::to_string(steps));
		TempDir dir;
		ModelRunner runner(dir / "db");
		RandomChoices choices(seed);
		bool ok = true;
		for (long i = 0; i < steps && ok; i++)
			ok = runner.step(choices);
		ok = ok && runner.check_contents();
		operations += runner.operations();
		failed_groups += runner.failed_groups();
		forks += runner.forks();
		EXPECT_TRUE(ok) << "after operation " << runner.operations() << ": " << runner.problem()
			<< "\nthe last operations:\n" << runner.recent();
	}
	std::cout << "[ figures  ] model: " << seeds.size() << " seeds, " << operations
		<< " operations checked, " << failed_groups << " groups failed by the file size limit, " << forks
		<< " forks\n";
}

}  // namespace
