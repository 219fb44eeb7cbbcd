// SPDX-License-Identifier: MIT
// A client of one cluster through etcd's v3 JSON gateway.  It holds one
// libcurl easy handle, so the connection to a member is reused from call
// to call; it starts no thread (names are resolved on the caller's thread,
// before libcurl sees them) and nothing of it outlives the client.
//
// The retry rule.  A call posts one request and tries member after member,
// pausing between rounds, until one answers for the cluster or the
// deadline passes.  Which requests are sent again after which failures:
// - A failure that shows the request was not carried out (no connection,
//   a member without a leader or with too many requests, a member that is
//   not the leader): any request is sent again, to the next member.
// - A failure after which the request may have been carried out (a
//   timeout, a connection lost after the request went out, Unavailable or
//   DeadlineExceeded from the cluster; libcurl's own resending of a
//   request on a fresh connection is one too): the request is sent again,
//   as every request this engine sends is a read, which changes nothing,
//   or a write guarded so that at most one of its copies can take effect
//   (etcd_records.cpp), whose answer then tells what happened.  A write is
//   never sent unguarded.
// - An answer nothing here can classify: nothing is sent again; a write
//   fails with ETIMEDOUT (it may have been applied), a read with EIO.
// - A refusal by the cluster (too large, no space, no permission, a bad
//   request): final.  After an attempt that may have been carried out, a
//   write's final refusal, or the deadline, is ETIMEDOUT.
// - A token that ran out: a new one, once per call, then the same member.
#pragma once

#include "etcd_errno.h"
#include "etcd_settings.h"
#include "etcd_wire.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// What a request does to the cluster, as the retry rule needs to know.
enum class Effect {
	read,          // changes nothing
	guarded_write  // takes effect at most once however often it is sent
};

class EtcdClient {
public:
	using Deadline = std::chrono::steady_clock::time_point;

	EtcdClient() = default;
	EtcdClient(const EtcdClient &) = delete;
	EtcdClient &operator=(const EtcdClient &) = delete;
	~EtcdClient();

	// Prepares to reach the members of name and, when settings name a user,
	// authenticates.  Takes the password out of settings.  Returns 0 or an
	// errno.
	int connect(const EtcdName &name, EtcdSettings &settings);

	// The end of the deadline of a call that starts now.
	Deadline deadline() const;

	// Posts body to path (such as "/v3/kv/range") by the retry rule above.
	// Returns 0 with the answer in reply, ETIMEDOUT once until has passed,
	// or the errno of the cluster's refusal.
	int call(const char *path, const std::string &body, Effect effect, Json &reply, Deadline until);
	int call(const char *path, const Json &request, Effect effect, Json &reply);

	size_t max_request_bytes() const { return max_request_bytes_; }
	size_t max_txn_ops() const { return max_txn_ops_; }

private:
	struct Member {
		std::string url;  // scheme, host and port
		bool resolved = false;
	};

	Verdict attempt(const char *path, const std::string &body, Json &reply, long timeout_ms);
	int authenticate(Deadline until);
	void set_headers();

	CURL *curl_ = nullptr;
	curl_slist *resolve_ = nullptr;
	curl_slist *headers_ = nullptr;
	std::vector<Member> members_;
	size_t current_ = 0;
	std::string user_, password_, token_;
	std::string answer_;
	long deadline_ms_ = 0;
	size_t max_request_bytes_ = 0;
	size_t max_txn_ops_ = 0;
};
