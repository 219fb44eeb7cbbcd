// SPDX-License-Identifier: MIT
// One store's walk alone, in a loop, for a profiler to take apart:
//   walk_loop STORE PATH keys|data ROUNDS
// walks STORE's database at PATH (contenders.h) ROUNDS times, for its
// keys or reading each key's data too, and prints the median nanoseconds
// a key.  No other store runs in the process: under perf(1) each share
// is this walk's alone.
#include "contenders.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

int main(int argc, char **argv)
{
	if (argc != 5 || (std::string_view(argv[3]) != "keys" && std::string_view(argv[3]) != "data")) {
		std::fprintf(stderr, "usage: walk_loop STORE PATH keys|data ROUNDS\n");
		return 2;
	}
	bool with_data = std::string_view(argv[3]) == "data";
	int rounds = std::max(1, std::atoi(argv[4]));
	try {
		with_store(argv[1], argv[2], Opening::read_only, [&](auto &store) {
			std::vector<double> per_key;
			for (int round = 0; round < rounds; round++) {
				auto start = std::chrono::steady_clock::now();
				std::size_t keys = with_data ? store.walk_with_data() : store.walk_keys();
				std::chrono::duration<double, std::nano> took =
					std::chrono::steady_clock::now() - start;
				per_key.push_back(took.count() / static_cast<double>(std::max<std::size_t>(keys, 1)));
			}
			std::sort(per_key.begin(), per_key.end());
			std::printf("%s\t%s\t%.1f\n", argv[1], argv[3], per_key[per_key.size() / 2]);
		});
	} catch (const std::exception &e) {
		std::fprintf(stderr, "walk_loop: %s\n", e.what());
		return 1;
	}
	return 0;
}
