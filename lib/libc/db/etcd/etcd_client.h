// SPDX-License-Identifier: MIT
// A client of one cluster through etcd's v3 JSON gateway.  It holds one
// libcurl easy handle, so the connection to a member is reused from call
// to call; it starts no thread (names are resolved on the caller's thread,
// before libcurl sees them) and nothing of it outlives the client.
#pragma once

#include "etcd_errno.h"
#include "etcd_name.h"
#include "etcd_settings.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

using Json = nlohmann::json;

class EtcdClient {
public:
	EtcdClient() = default;
	EtcdClient(const EtcdClient &) = delete;
	EtcdClient &operator=(const EtcdClient &) = delete;
	~EtcdClient();

	// Prepares to reach the members of name and, when settings name a user,
	// authenticates.  Takes the password out of settings.  Returns 0 or an
	// errno.
	int connect(const EtcdName &name, EtcdSettings &settings);

	// Posts the body that make builds to path (such as "/v3/kv/range"),
	// trying member after member until one answers for the cluster or the
	// deadline passes.  make is told whether an earlier attempt of this call
	// may have been carried out, and so is the caller through *uncertain.
	// Returns 0 with the answer in reply, ETIMEDOUT once the deadline has
	// passed, or the errno of the cluster's refusal.
	int call(const char *path, const std::function<std::string(bool)> &make, Json &reply,
		bool *uncertain = nullptr);
	int call(const char *path, const Json &request, Json &reply, bool *uncertain = nullptr);

	// The highest cluster revision any answer has reported.
	int64_t seen_revision() const { return seen_revision_; }
	size_t max_request_bytes() const { return max_request_bytes_; }
	size_t max_txn_ops() const { return max_txn_ops_; }

private:
	struct Member {
		std::string url;  // scheme, host and port
		bool resolved = false;
	};

	Verdict attempt(const char *path, const std::string &body, Json &reply, long timeout_ms);
	static curl_socket_t open_socket(void *client, curlsocktype purpose, curl_sockaddr *address);
	static int close_socket(void *client, curl_socket_t fd);
	bool connected_to_current() const;
	int authenticate(long deadline_ms);
	void note_revision(const Json &reply);
	void set_headers();

	// The sockets libcurl holds open, each with the member it reaches.
	std::vector<std::pair<curl_socket_t, size_t>> sockets_;
	CURL *curl_ = nullptr;
	curl_slist *resolve_ = nullptr;
	curl_slist *headers_ = nullptr;
	std::vector<Member> members_;
	size_t current_ = 0;
	std::string user_, password_, token_;
	std::string answer_;
	long deadline_ms_ = 0;
	int64_t seen_revision_ = 0;
	size_t max_request_bytes_ = 0;
	size_t max_txn_ops_ = 0;
};
