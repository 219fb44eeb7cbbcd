// SPDX-License-Identifier: MIT
// The engines the behaviour tests run on, each with a way to name a
// database no other test uses.
#pragma once

#include "../support/temp_dir.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

struct EngineUnderTest {
	const char *name;
	// A name for dbm_open of a database of its own; dir is the test's
	// temporary directory, removed when the test ends.
	std::string (*database_name)(const TempDir &dir);
	// Records enough for a walk to read ahead many times over.
	int long_walk_records;
	// Whether db_begin on a read-only handle begins a read group; else it
	// fails with EPERM.
	bool read_groups;
};

std::vector<EngineUnderTest> engines_under_test();

inline void PrintTo(const EngineUnderTest &engine, std::ostream *os)
{
	*os << engine.name;
}

inline std::string engine_name(const testing::TestParamInfo<EngineUnderTest> &info)
{
	return info.param.name;
}
