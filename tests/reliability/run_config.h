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
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

// Whether the build runs under AddressSanitizer, whose shadow memory makes
// every fork cost a great deal: the tests that fork much fork less there,
// and find what a sanitizer finds as well.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool under_address_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool under_address_sanitizer = true;
#else
constexpr bool under_address_sanitizer = false;
#endif
#else
constexpr bool under_address_sanitizer = false;
#endif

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
	bool syncs_each_store;  // a store costs a sync: tests that store much run less
	std::string database(const std::string &path) const { return prefix + path; }
};

inline void PrintTo(const FileEngine &engine, std::ostream *os)
{
	*os << engine.name;
}

inline std::vector<FileEngine> file_engines()
{
	return {
		{"sqlite", "", false},
#ifdef NDBM_TEST_LMDB
		{"lmdb", "lmdb://", true},
#endif
	};
}

using EngineSeed = std::tuple<FileEngine, uint64_t>;

// Each engine with each of its seeds: fixed, those of an engine that
// syncs each store fewer; or NDBM_SEED alone for every engine.
inline std::vector<EngineSeed> engine_seeds(std::vector<uint64_t> fixed, std::vector<uint64_t> syncing)
{
	std::vector<EngineSeed> out;
	for (const FileEngine &engine : file_engines())
		for (uint64_t seed : seeds_from_env(engine.syncs_each_store ? syncing : fixed))
			out.emplace_back(engine, seed);
	return out;
}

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
