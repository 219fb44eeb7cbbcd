// Runs an operation of store_operations.h on two stores in alternating
// blocks of calls, each block first on the store that went second
// before, and reports both with PairedTiming.  Each store has its own
// operation, so that the two may differ in shape.
#pragma once

#include "paired_timing.h"

#include <algorithm>
#include <cstdint>

template <class StoreA, class OpA, class StoreB, class OpB>
void run_paired(benchmark::State &state, std::array<const char *, 2> names, StoreA &a,
	const OpA &op_a, StoreB &b, const OpB &op_b, std::uint64_t block, std::uint64_t &next_call)
{
	PairedTiming<2> timing(names);
	std::uint64_t start = next_call;
	std::uint64_t calls = static_cast<std::uint64_t>(state.max_iterations);
	op_a.prepare(a, start, calls);
	op_b.prepare(b, start, calls);
	bool a_first = true;
	bool right = true;
	while (state.KeepRunningBatch(static_cast<benchmark::IterationCount>(block))) {
		std::uint64_t first = next_call;
		std::uint64_t count = std::min(block, start + calls - first);
		next_call += count;
		for (int turn = 0; turn < 2; ++turn) {
			if ((turn == 0) == a_first)
				right &= timing.time(0, [&] { return op_a.run(a, first, count); });
			else
				right &= timing.time(1, [&] { return op_b.run(b, first, count); });
		}
		timing.add_calls(static_cast<double>(count));
		a_first = !a_first;
	}
	op_a.finish(a, start, next_call - start);
	op_b.finish(b, start, next_call - start);
	if (!right)
		state.SkipWithError("a store answered wrongly");
	timing.report(state);
}
