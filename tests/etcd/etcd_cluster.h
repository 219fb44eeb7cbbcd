// SPDX-License-Identifier: MIT
// A cluster of etcd members (Debian's etcd-server) on free 127.0.0.1
// ports, each with its own data directory under one temporary directory.
// The members are started by the constructor and ended, by their process
// ids, by the destructor.  Every wait is bounded in time.
#pragma once

#include "../support/temp_dir.h"

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

// How to start the members beyond the defaults.
struct EtcdOptions {
	size_t size = 3;
	std::vector<std::string> args;  // more flags for every member
	// With ca set, members serve clients by https, and the fixture's own
	// requests verify them by ca and present cert and key.
	std::string ca, cert, key;
};

class EtcdCluster {
public:
	// Starts the members and waits until the cluster has a leader; throws
	// std::runtime_error, with the end of the members' logs, when it has
	// none in time.
	explicit EtcdCluster(size_t size = 3);
	explicit EtcdCluster(EtcdOptions options);
	EtcdCluster(const EtcdCluster &) = delete;
	EtcdCluster &operator=(const EtcdCluster &) = delete;
	~EtcdCluster();

	// The dbm_open name of prefix on every member, or on the listed ones.
	std::string name(const std::string &prefix) const;
	std::string name(const std::string &prefix, const std::vector<size_t> &members) const;

	size_t size() const { return members_.size(); }
	// The member that is leader now, as a running member says; waits for one
	// up to timeout.  Returns size() when none is found.
	size_t leader(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

	// Sends sig to member i.  A member killed is restarted by start().
	void signal(size_t i, int sig);
	void kill(size_t i);
	// Starts member i again on its data directory, and waits until it serves.
	void start(size_t i);
	// Starts the members listed at once (a quorum may need them all), and
	// waits until they serve.
	void start(const std::vector<size_t> &members);
	bool running(size_t i) const { return members_[i].pid > 0; }

	// Waits until every running member answers a linearizable read.
	void wait_healthy(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

	std::string client_url(size_t i) const;
	// Posts body to path on member i and returns the answer, "" if none
	// came with HTTP status 200 within timeout_ms.
	std::string post(size_t i, const std::string &path, const std::string &body, long timeout_ms = 2000) const;
	// Posts body to path on member i and gathers the streamed answer until
	// done says what came so far is enough, or timeout_ms passes.
	std::string stream(size_t i, const std::string &path, const std::string &body,
		const std::function<bool(const std::string &)> &done, long timeout_ms = 10000) const;
	int client_port(size_t i) const { return members_[i].client_port; }
	std::string log_tail() const;

private:
	struct Member {
		std::string name, data_dir, log;
		int client_port = 0, peer_port = 0;
		pid_t pid = -1;
	};

	void spawn(Member &m, bool first_start);
	std::string initial_cluster() const;

	TempDir dir_;
	EtcdOptions options_;
	std::vector<Member> members_;
};

// A prefix no other test of this run uses.
std::string unique_prefix(const std::string &base);
