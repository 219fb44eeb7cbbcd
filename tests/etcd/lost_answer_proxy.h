// SPDX-License-Identifier: MIT
// A TCP relay on 127.0.0.1 in front of one etcd member, for the faults a
// network does to requests and answers.  Each connection is relayed by a
// thread of its own, started once the relay serves; every thread ends
// with the object.  A relay made not to serve yet listens already (its
// port takes connections), and starts no thread until serve(): a test
// forks its clients first, as a child of a process with threads may
// inherit a lock one of them held.
//
// One-shot faults, for a test that needs one exactly where it looks; a
// path of "write" stands for every gateway path that can change the
// cluster (a put, a delete, a transaction):
// - arm(path): the next request for path is passed on, and its answer is
//   lost (the connection is closed instead): the member carried the
//   request out, and the client cannot know it.
// - hold(path): the next request for path is kept back (the client gets
//   no answer and gives up on it); release() passes it on, later, on a
//   connection of its own, and drops its answer: an abandoned attempt
//   that a paused member runs when it resumes.
// Random faults, for the history tests: set_faults() makes every request
// meet one fault or none, drawn from the given shares.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <random>
#include <string>
#include <thread>

struct RelayFaults {
	// Shares, in percent, of requests that meet each fault.
	int cut = 0;             // the connection is closed before the request is passed on
	int lose_answer = 0;     // passed on; the connection is closed when the answer comes
	int swallow_answer = 0;  // passed on; the answer never comes, the connection stays
	int delay_request = 0;   // passed on after up to most_delay_ms
	int delay_answer = 0;    // the answer passed back after up to most_delay_ms
	int most_delay_ms = 0;
	uint64_t seed = 1;
};

class LostAnswerProxy {
public:
	// Relays to 127.0.0.1:upstream_port, serving at once unless told not to.
	explicit LostAnswerProxy(int upstream_port, bool serving = true);
	LostAnswerProxy(const LostAnswerProxy &) = delete;
	LostAnswerProxy &operator=(const LostAnswerProxy &) = delete;
	~LostAnswerProxy();

	int port() const { return port_; }
	// Starts serving, once.
	void serve();
	// The answer to the next request for path (such as "/v3/kv/txn") is lost.
	void arm(const std::string &path);
	// The next request for path is held back until release().
	void hold(const std::string &path);
	// Passes the held request on, waits for the member's answer (at most
	// timeout_ms) and drops it.  Returns whether a request was held.
	bool release(long timeout_ms = 5000);
	void set_faults(const RelayFaults &faults);
	// How many answers were lost or swallowed, and requests faulted, so far.
	int lost() const { return lost_; }
	int faulted() const { return faulted_; }

private:
	enum class Fault { none, cut, lose_answer, swallow_answer, delay_request, delay_answer, hold };

	static bool matches(const std::string &armed, const std::string &path);
	void accept_connections();
	void relay(int client);
	Fault fault_for(const std::string &chunk, int &delay_ms);

	int listener_ = -1;
	int port_ = 0;
	int upstream_port_;
	std::atomic<bool> stop_{false};
	std::atomic<int> lost_{0}, faulted_{0};
	std::mutex mutex_;  // guards the fault state below
	std::string armed_path_, hold_path_, held_;
	RelayFaults faults_;
	std::mt19937_64 random_;
	struct Connection {
		std::thread thread;
		std::atomic<bool> done{false};
	};
	std::list<Connection> connections_;  // the serving thread's alone
	std::thread thread_;
};
