// SPDX-License-Identifier: MIT
// Times the same work on two or more stores in alternating short blocks,
// so that each sees the same moments of a noisy machine, and reports each
// store's nanoseconds per call, and their ratios, as benchmark counters.
#pragma once

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <string>

template <std::size_t Stores>
class PairedTiming {
public:
	explicit PairedTiming(std::array<const char *, Stores> names) : names_(names) {}

	// Runs body for store s and adds its time to that store's total.
	template <class Body>
	auto time(std::size_t s, Body &&body)
	{
		auto start = std::chrono::steady_clock::now();
		auto result = body();
		totals_[s] +=
			std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
		return result;
	}

	void add_calls(std::size_t s, double calls) noexcept { calls_[s] += calls; }

	void add_calls(double calls) noexcept
	{
		for (double &c : calls_)
			c += calls;
	}

	// Counters PREFIXNAME_ns for each store, per call, and
	// PREFIXratio_NAME for each store after the first: its time per call
	// over the first store's, which is the first store's throughput over
	// its own.
	void report(benchmark::State &state, const std::string &prefix = "") const
	{
		for (std::size_t s = 0; s < Stores; ++s) {
			state.counters[prefix + names_[s] + "_ns"] = per_call(s);
			if (s > 0)
				state.counters[prefix + "ratio_" + names_[s]] = per_call(s) / per_call(0);
		}
	}

	// Store s's nanoseconds per call so far.
	double per_call(std::size_t s) const noexcept { return totals_[s] / calls_[s]; }

private:
	std::array<const char *, Stores> names_;
	std::array<double, Stores> totals_{};
	std::array<double, Stores> calls_{};
};
