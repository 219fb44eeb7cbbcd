// SPDX-License-Identifier: MIT
// Operation sequences made from the fuzzer's bytes, each result checked
// against the in-memory model.
#include "../choices.h"
#include "../model_runner.h"
#include "scratch_file.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	constexpr int step_limit = 400;
	ModelRunner runner(fresh_scratch_database());
	ByteChoices choices(data, size);
	bool ok = true;
	for (int i = 0; i < step_limit && ok && choices.more(); i++)
		ok = runner.step(choices);
	if (!ok || !runner.check_contents())
		report_and_abort("after operation " + std::to_string(runner.operations()) + ": " + runner.problem() +
			"\nthe last operations:\n" + runner.recent());
	return 0;
}
