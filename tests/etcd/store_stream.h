// SPDX-License-Identifier: MIT
// A stream of insert-only stores from child processes, each with a log of
// what the cluster acknowledged, for the tests that take members down
// while the stream runs.
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

// The data stored under key: every byte of it tells whether it is whole.
std::string stream_data(const std::string &key);

class StoreStream {
public:
	// Starts writers children, each storing under its own keys through
	// name until it has run for duration or stored most records.  Logs go
	// in dir.
	StoreStream(const std::string &name, const std::string &dir, int writers, std::chrono::milliseconds duration,
		long most = 1000);
	StoreStream(const StoreStream &) = delete;
	StoreStream &operator=(const StoreStream &) = delete;
	~StoreStream();

	// Waits for every writer (killing any that outlives its time by far)
	// and reads their logs.  Returns "" or what went wrong.
	std::string finish();

	// After finish: keys the cluster acknowledged, keys whose store failed
	// (their outcome unknown), and the longest time a writer waited between
	// two acknowledged stores.
	const std::set<std::string> &acknowledged() const { return acknowledged_; }
	const std::set<std::string> &failed() const { return failed_; }
	long longest_wait_ms() const { return longest_wait_ms_; }

private:
	std::string dir_;
	std::chrono::milliseconds duration_;
	std::vector<pid_t> pids_;
	std::set<std::string> acknowledged_, failed_;
	long longest_wait_ms_ = 0;
};

// What is wrong with the records under name, given what stream wrote:
// an acknowledged record missing or not whole, a failed one there but not
// whole, or a record nobody stored.  Returns "" when all is well.
std::string check_stream_records(const std::string &name, const StoreStream &stream);

// The deadline a call keeps retrying for, as the engine reads it.
long etcd_deadline_ms();
