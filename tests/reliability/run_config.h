// SPDX-License-Identifier: MIT
// How much a random test does and from which seeds: fixed figures in CI,
// overridden from the environment to replay a failure or to run longer.
//   NDBM_SEED=n    run seed n alone (each seed is a test of its own)
//   NDBM_STEPS=n   operations in each random sequence (of the model test,
//                  of each concurrent worker)
//   NDBM_ROUNDS=n  kills in the crash test, files in the corruption tests
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

inline long count_from_env(const char *name, long fixed)
{
	const char *value = std::getenv(name);
	return value != nullptr && *value != '\0' ? std::strtol(value, nullptr, 0) : fixed;
}

inline std::vector<uint64_t> seeds_from_env(std::vector<uint64_t> fixed)
{
	const char *value = std::getenv("NDBM_SEED");
	if (value != nullptr && *value != '\0')
		return {std::strtoull(value, nullptr, 0)};
	return fixed;
}

// The name of a test instance that runs one seed.
template <class ParamInfo>
std::string seed_name(const ParamInfo &info)
{
	return "seed_" + std::to_string(info.param);
}

// The engines that keep a database in a file, which the tests of crashes,
// concurrency and fork() run on: name and the prefix of a database's name.
struct FileEngine {
	const char *name;
	const char *prefix;
	std::string database(const std::string &path) const { return prefix + path; }
};

inline std::vector<FileEngine> file_engines()
{
	return {
		{"sqlite", ""},
#ifdef NDBM_TEST_LMDB
		{"lmdb", "lmdb://"},
#endif
	};
}

using EngineSeed = std::tuple<FileEngine, uint64_t>;

// The name of a test instance that runs one seed on one engine.
template <class ParamInfo>
std::string engine_seed_name(const ParamInfo &info)
{
	return std::string(std::get<0>(info.param).name) + "_seed_" + std::to_string(std::get<1>(info.param));
}

inline std::string replay_hint(uint64_t seed)
{
	return "replay with NDBM_SEED=" + std::to_string(seed);
}
