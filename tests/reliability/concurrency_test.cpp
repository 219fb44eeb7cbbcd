// SPDX-License-Identifier: MIT
// Several processes, each with several threads, each thread with its own
// handle, read and write one database at once.  At the end it holds the
// union of what each acknowledged; no call failed except as busy, and
// none hung.
#include "choices.h"
#include "concurrent_worker.h"
#include "run_config.h"

#include "../test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <thread>
#include <vector>

namespace {

// Forks processes that each run several worker threads on one database, then checks that it holds
// exactly what the workers acknowledged. Memory is not shared after fork, so each child saves its
// workers' results to a file of its own. The parent waits under a deadline, loads those files,
// merges the owned records and compares the union with a full read of the database. Each thread
// has its own key prefix, so the merged sets cannot overlap.
constexpr int processes = 3;
constexpr int threads_per_process = 3;
constexpr auto deadline = std::chrono::seconds(120);

// The length goes first, as 8 bytes in native order, so keys and data may hold any byte, newlines
// and NULs included.
void write_string(std::ostream &out, const std::string &s)
{
	uint64_t size = s.size();
	out.write(reinterpret_cast<const char *>(&size), sizeof size);
	out.write(s.data(), static_cast<std::streamsize>(s.size()));
}

std::string read_string(std::istream &in)
{
	uint64_t size = 0;
	in.read(reinterpret_cast<char *>(&size), sizeof size);
	// If the size could not be read, the result is an empty string rather than one of arbitrary
	// length.
	std::string s(in ? size : 0, '\0');
	in.read(s.data(), static_cast<std::streamsize>(s.size()));
	return s;
}

// load must read the fields in this same order; the number of owned records comes before the pairs
// so that load knows where the next worker starts.
void save(const std::string &path, const std::vector<WorkerResult> &results)
{
	std::ofstream out(path, std::ios::binary);
	for (const WorkerResult &r : results) {
		write_string(out, r.problem);
		write_string(out, std::to_string(r.operations));
		write_string(out, std::to_string(r.busy));
		write_string(out, std::to_string(r.owned.size()));
		for (const auto &[key, data] : r.owned) {
			write_string(out, key);
			write_string(out, data);
		}
	}
}

std::vector<WorkerResult> load(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::vector<WorkerResult> results;
	// A file that is missing or empty gives no results at all, which the test's check on the
	// number of results then catches.
	while (in.peek() != EOF) {
		WorkerResult r;
		r.problem = read_string(in);
		r.operations = std::stoull(read_string(in));
		r.busy = std::stoull(read_string(in));
		for (unsigned long n = std::stoul(read_string(in)); n > 0 && in; n--) {
			// Read into a variable first, because in an assignment the right side is evaluated
			// before the left, and a single statement would take the data for the key.
			std::string key = read_string(in);
			r.owned[key] = read_string(in);
		}
		results.push_back(std::move(r));
	}
	return results;
}

[[noreturn]] void run_process(
	const std::string &file, const std::string &result_path, int index, uint64_t seed, long operations)
{
	// Longer than the parent's deadline of 120 seconds, so a hang is normally found by wait_all;
	// the alarm still ends a child whose parent is gone.
	alarm(180);
	{
		// Freed before _exit, so that memcheck finds nothing of it lost.
		std::vector<WorkerResult> results(threads_per_process);
		std::vector<std::thread> threads;
		for (int t = 0; t < threads_per_process; t++)
			threads.emplace_back([&, t] {
				std::string prefix = "p" + std::to_string(index) + "t" + std::to_string(t) + "-";
				// Each thread writes only its own element of a vector that never resizes, so no
				// lock is needed. The seed index is unique across processes: process 2, thread 1
				// gets 2 * 3 + 1 = 7.
				results[t] = run_concurrent_worker(file, prefix,
					derive_seed(seed, static_cast<uint64_t>(index * threads_per_process + t)),
					operations);
			});
		for (std::thread &t : threads)
			t.join();
		save(result_path, results);
	}
	_exit(0);
}

// Waits for every child until the deadline; kills those still running then.
std::vector<int> wait_all(const std::vector<pid_t> &pids)
{
	// -1 means not yet reaped. Children killed at the deadline keep it, and the test reads it as a
	// hang.
	std::vector<int> statuses(pids.size(), -1);
	auto end = std::chrono::steady_clock::now() + deadline;
	size_t running = pids.size();
	while (running > 0 && std::chrono::steady_clock::now() < end) {
		for (size_t i = 0; i < pids.size(); i++) {
			int status = 0;
			// WNOHANG polls each child in turn, so one that hangs does not hold up reaping the
			// others.
			if (statuses[i] == -1 && waitpid(pids[i], &status, WNOHANG) == pids[i]) {
				statuses[i] = status;
				running--;
			}
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	for (size_t i = 0; i < pids.size(); i++)
		if (statuses[i] == -1) {
			kill(pids[i], SIGKILL);
			waitpid(pids[i], nullptr, 0);
		}
	return statuses;
}

class ReliabilityConcurrency : public testing::TestWithParam<EngineSeed> {};

TEST_P(ReliabilityConcurrency, ProcessesAndThreadsLoseNothingAndOnlyEverWaitAsBusy)
{
	const long operations = count_from_env("NDBM_STEPS", 400);
	const uint64_t seed = std::get<1>(GetParam());
	uint64_t total_operations = 0, busy = 0;
	SCOPED_TRACE(replay_hint(seed) + " NDBM_STEPS=" + std::to_string(operations));
	TempDir dir;
	std::string file = std::get<0>(GetParam()).database(dir / "db");
	// The database is created before any fork, because the workers open it without O_CREAT.
	ASSERT_NE(open_dbm(file), nullptr);
	std::vector<pid_t> pids;
	for (int p = 0; p < processes; p++) {
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		// run_process never returns, so the child cannot go on to fork children of its own.
		if (pid == 0)
			run_process(file, dir / ("result" + std::to_string(p)), p, seed, operations);
		pids.push_back(pid);
	}
	std::vector<int> statuses = wait_all(pids);
	Records expected;
	for (int p = 0; p < processes; p++) {
		ASSERT_NE(statuses[p], -1) << "process " << p << " hung";
		ASSERT_TRUE(WIFEXITED(statuses[p]) && WEXITSTATUS(statuses[p]) == 0)
			<< "process " << p << " ended with status " << statuses[p];
		std::vector<WorkerResult> results = load(dir / ("result" + std::to_string(p)));
		ASSERT_EQ(results.size(), size_t(threads_per_process));
		for (const WorkerResult &r : results) {
			EXPECT_EQ(r.problem, "");
			// A worker stops at its first problem, so a full count also shows that it ran to the
			// end.
			EXPECT_EQ(r.operations, uint64_t(operations));
			total_operations += r.operations;
			busy += r.busy;
			expected.insert(r.owned.begin(), r.owned.end());
		}
	}
	// Read only after every child has been reaped, so no writer is left to change the records
	// during the comparison.
	std::optional<Records> found = read_all(file, O_RDONLY);
	ASSERT_TRUE(found.has_value());
	EXPECT_EQ(first_difference(*found, expected), "");
	std::cout << "[ figures  ] concurrency, " << std::get<0>(GetParam()).name << ", seed " << seed << ": "
		  << processes << " processes x " << threads_per_process << " threads, " << total_operations
		  << " operations, " << busy << " busy and made again\n";
}

INSTANTIATE_TEST_SUITE_P(Seeds, ReliabilityConcurrency,
	testing::Combine(testing::ValuesIn(file_engines()), testing::ValuesIn(seeds_from_env({1, 2}))),
	engine_seed_name<testing::TestParamInfo<EngineSeed>>);

}  // namespace
