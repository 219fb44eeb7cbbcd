// SPDX-License-Identifier: MIT
// The workloads a power cut is tried on: each makes the library's calls
// on one new database through a Driver, from a seed.  A new workload is
// a function and a row in workloads(); the tests make one test of each.
#pragma once

#include "driver.h"

#include "../choices.h"

#include <span>
#include <string_view>

namespace powercut {

struct Workload {
	const char *name;  // letters, digits and underscores: it names a test
	void (*run)(Driver &driver, Choices &choices);
};

std::span<const Workload> workloads();

// The workload called name, or null.
const Workload *find_workload(std::string_view name);

}  // namespace powercut
