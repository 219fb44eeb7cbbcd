// SPDX-License-Identifier: MIT
// Operation sequences made from the fuzzer's bytes, each result checked
// against the in-memory model.
#include "../choices.h"
#include "../model_runner.h"
#include "scratch_file.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

void run_on(const std::string &name, ModelFaults faults, const uint8_t *data, size_t size)
{
	constexpr int step_limit = 400;
	ModelRunner runner(name, faults);
	ByteChoices choices(data, size);
	bool ok = true;
	for (int i = 0; i < step_limit && ok && choices.more(); i++)
		ok = runner.step(choices);
	if (!ok || !runner.check_contents())
		report_and_abort(name + ", after operation " + std::to_string(runner.operations()) + ": " +
			runner.problem() + "\nthe last operations:\n" + runner.recent());
}

}  // namespace

// An input whose length is odd runs on the LMDB engine, any other on the
// file engine: the mutations that change lengths move inputs between them.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
#ifdef NDBM_TEST_LMDB
	if (size % 2 == 1) {
		ModelFaults lmdb;
		lmdb.limit_fails_the_commit = true;
		run_on("lmdb://" + fresh_scratch_database(), lmdb, data, size);
		return 0;
	}
#endif
	run_on(fresh_scratch_database(), ModelFaults{}, data, size);
	return 0;
}
