// SPDX-License-Identifier: MIT
// Runs an operation of store_operations.h on two or more stores in
// blocks of calls, the store that leads each block turning from block to
// block, so that each store meets the same moments of a noisy machine
// in every position, and reports them all with PairedTiming.  Each store
// has its own operation, so that they may differ in shape.
#pragma once

#include "paired_timing.h"

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <utility>

// One store and the operation to run on it.
template <class Store, class Op>
struct Lane {
	Store &store;
	Op op;
};

template <class Store, class Op>
Lane(Store &, Op) -> Lane<Store, Op>;

namespace paired_detail {

// Calls f with the lane at index i of lanes.
template <class Lanes, class F, std::size_t... I>
void visit_lane(Lanes &lanes, std::size_t i, F &&f, std::index_sequence<I...>)
{
	((i == I ? (f(std::get<I>(lanes)), 0) : 0), ...);
}

}  // namespace paired_detail

template <class... Stores, class... Ops>
void run_paired(benchmark::State &state, std::array<const char *, sizeof...(Stores)> names, std::uint64_t block,
	std::uint64_t &next_call, Lane<Stores, Ops>... lanes)
{
	constexpr std::size_t n = sizeof...(Stores);
	auto all = std::make_tuple(lanes...);
	auto each = [&](auto &&f) { std::apply([&](auto &...lane) { (f(lane), ...); }, all); };
	PairedTiming<n> timing(names);
	std::uint64_t start = next_call;
	std::uint64_t calls = static_cast<std::uint64_t>(state.max_iterations);
	each([&](auto &lane) { lane.op.prepare(lane.store, start, calls); });
	std::size_t lead = 0;
	bool right = true;
	while (state.KeepRunningBatch(static_cast<benchmark::IterationCount>(block))) {
		std::uint64_t first = next_call;
		std::uint64_t count = std::min(block, start + calls - first);
		next_call += count;
		for (std::size_t k = 0; k < n; ++k) {
			std::size_t s = (lead + k) % n;
			paired_detail::visit_lane(
				all, s,
				[&](auto &lane) {
					right &= timing.time(s, [&] { return lane.op.run(lane.store, first, count); });
				},
				std::make_index_sequence<n>());
		}
		timing.add_calls(static_cast<double>(count));
		lead = (lead + 1) % n;
	}
	each([&](auto &lane) { lane.op.finish(lane.store, start, next_call - start); });
	if (!right)
		state.SkipWithError("a store answered wrongly");
	timing.report(state);
}
