// SPDX-License-Identifier: MIT
// A TCP relay on 127.0.0.1 in front of one etcd member that, once armed,
// passes on the next request for a given gateway path and then drops the
// connection instead of passing the answer back: the member has carried
// the request out, and the client cannot know it.  Its one thread ends
// with the object.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

class LostAnswerProxy {
public:
	// Relays to 127.0.0.1:upstream_port.
	explicit LostAnswerProxy(int upstream_port);
	LostAnswerProxy(const LostAnswerProxy &) = delete;
	LostAnswerProxy &operator=(const LostAnswerProxy &) = delete;
	~LostAnswerProxy();

	int port() const { return port_; }
	// The answer to the next request for path (such as "/v3/kv/txn") is lost.
	void arm(const std::string &path);
	// How many answers were lost so far.
	int lost() const { return lost_; }

private:
	void serve();
	void relay(int client);

	int listener_ = -1;
	int port_ = 0;
	int upstream_port_;
	std::atomic<bool> stop_{false};
	std::atomic<int> lost_{0};
	std::mutex mutex_;
	std::string armed_path_;
	std::thread thread_;
};
