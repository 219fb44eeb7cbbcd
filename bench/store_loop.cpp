// SPDX-License-Identifier: MIT
// One job of one store, COUNT calls in a loop in a process of its own,
// so that strace(1) and callgrind count the store's system calls and
// instructions alone:
//   store_loop STORE PATH JOB RECORDS DATA_BYTES COUNT
// with STORE and PATH as contenders.h takes them, on a database of
// RECORDS records (make_database).  JOB is one of
//   fetch           a fetch of a present key
//   replace         a replace, its own commit
//   replace-synced  a replace, then the store's sync call (for
//                   sqlite-full, whose commit syncs, none)
//   reopen          opening the database, a fetch of a present key,
//                   closing it (the first open, before the loop, warms
//                   the caches)
//   fetch-all       every record fetched once, in scattered order (COUNT
//                   is ignored)
// and prints STORE, JOB, calls made, nanoseconds a call, peak resident
// KiB of the process (mapped file pages count).  Counts of a run of N
// calls and of one of 2N calls differ by what N calls cost: the scripts
// take that difference, so that opening and closing drop out.
#include "contenders.h"
#include "peak_rss.h"
#include "store_operations.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

enum class Job { fetch, replace, replace_synced, reopen, fetch_all };

Job job_named(std::string_view name)
{
	if (name == "fetch")
		return Job::fetch;
	if (name == "replace")
		return Job::replace;
	if (name == "replace-synced")
		return Job::replace_synced;
	if (name == "reopen")
		return Job::reopen;
	if (name == "fetch-all")
		return Job::fetch_all;
	throw std::invalid_argument("unknown job " + std::string(name));
}

struct Loop {
	std::string_view contender;
	std::string path;
	Job job;
	StoreShape shape;
	std::uint64_t count;
};

void fetch_present(auto &store, const StoreShape &shape, std::uint64_t record)
{
	Key key = key_of(record);
	if (store.fetch(key) != static_cast<long>(shape.data_bytes))
		throw std::runtime_error("a fetch missed a record");
}

// The calls of every job but reopen, on one open store.
template <class Store>
std::uint64_t run_on(Store &store, const Loop &loop)
{
	RecordPicker picker(loop.shape.records, 11);
	if (loop.job == Job::fetch_all) {
		for (std::uint64_t r = 0; r < loop.shape.records; ++r)
			fetch_present(store, loop.shape, r);
		return loop.shape.records;
	}
	if (loop.job == Job::fetch) {
		for (std::uint64_t i = 0; i < loop.count; ++i)
			fetch_present(store, loop.shape, picker.next());
		return loop.count;
	}
	RecordData data(loop.shape.data_bytes);
	std::uint64_t version = unused_versions();
	for (std::uint64_t i = 0; i < loop.count; ++i) {
		Key key = key_of(picker.next());
		store.replace(key, data.version(version + i));
		if (loop.job == Job::replace_synced && loop.contender != "sqlite-full")
			store.sync();
	}
	return loop.count;
}

// Runs the loop and returns the calls made and their nanoseconds.
std::pair<std::uint64_t, double> run(const Loop &loop)
{
	using Clock = std::chrono::steady_clock;
	std::uint64_t calls = 0;
	Clock::time_point start;
	if (loop.job == Job::reopen) {
		RecordPicker picker(loop.shape.records, 13);
		with_store(loop.contender, loop.path, Opening::existing,
			[&](auto &store) { fetch_present(store, loop.shape, picker.next()); });
		start = Clock::now();
		for (; calls < loop.count; ++calls)
			with_store(loop.contender, loop.path, Opening::existing,
				[&](auto &store) { fetch_present(store, loop.shape, picker.next()); });
	} else {
		with_store(loop.contender, loop.path, Opening::existing, [&](auto &store) {
			start = Clock::now();
			calls = run_on(store, loop);
		});
	}
	return {calls, std::chrono::duration<double, std::nano>(Clock::now() - start).count()};
}

}  // namespace

int main(int argc, char **argv)
{
	if (argc != 7) {
		std::fprintf(stderr, "usage: %s STORE PATH JOB RECORDS DATA_BYTES COUNT\n", argv[0]);
		return 2;
	}
	try {
		Loop loop{argv[1], argv[2], job_named(argv[3]),
			StoreShape{std::strtoull(argv[4], nullptr, 10), std::strtoull(argv[5], nullptr, 10)},
			std::strtoull(argv[6], nullptr, 10)};
		auto [calls, ns] = run(loop);
		std::printf("%s\t%s\t%llu\t%.1f\t%ld\n", argv[1], argv[3], static_cast<unsigned long long>(calls),
			calls > 0 ? ns / static_cast<double>(calls) : 0.0, peak_rss_kib());
	} catch (const std::exception &e) {
		std::fprintf(stderr, "store_loop: %s\n", e.what());
		return 1;
	}
	return 0;
}
