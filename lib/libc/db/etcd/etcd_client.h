// SPDX-License-Identifier: MIT
// A client of one cluster through etcd's v3 JSON gateway.  It holds one
// libcurl easy handle and the multi handle it runs on (Transfers), so the
// connection to a member is reused from call to call; it starts no thread (names are resolved on the caller's thread,
// before libcurl sees them) and nothing of it outlives the client.
//
// The retry rule.  A call posts one request and tries member after member,
// in rounds (each member once), pausing between rounds, until one answers
// for the cluster or the deadline passes; the first round is always made
// whole, so a deadline of 0 tries each member once.  Which requests are
// sent again after which failures:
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
// - A round in which no member could be reached at all ends the call at
//   once, unless an attempt of it may have been carried out: with the
//   errno of a member whose TLS does not match the settings, which no
//   wait mends; or, when every member is absent (refused the connection,
//   no route, no address), with ECONNREFUSED (or the other absence), but
//   only on a client that does not wait for members (set_wait).
//
// Range reads at a revision go to a member's gRPC API first, once, and to
// the gateway by the rule above when that does not answer
// (etcd_grpc.cpp).
//
// Before any member has answered the client, a connection that a member
// closed without a word (as a TLS listener does to plain HTTP, and a
// member that wants a client certificate does under TLS 1.3) is probed
// once with a handshake of its own, which tells a mismatch of the
// settings from a fault of the network (etcd_probe.cpp).
#pragma once

#include "etcd_errno.h"
#include "etcd_settings.h"
#include "etcd_wire.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

// What a request does to the cluster, as the retry rule needs to know.
enum class Effect {
	read,          // changes nothing
	guarded_write  // takes effect at most once however often it is sent
};

// The options every libcurl handle of the engine gets (etcd_probe.cpp):
// no signals, sockets closed across exec, the addresses the client looked
// up (resolve), HTTP/1.1 alone, no redirects, and the TLS files.
void set_transport(CURL *curl, curl_slist *resolve, const EtcdTls &tls);

// A libcurl header list of lines, the null ones left out (etcd_client.cpp):
// all of them, or null where libcurl could not make room for one.
curl_slist *header_list(std::initializer_list<const char *> lines) noexcept;

// Where the engine's libcurl transfers run: a multi handle of its own,
// whose descriptors a program the caller executes does not inherit.
// libcurl 7.88 gives each multi handle, the one curl_easy_perform makes
// for itself included, a socketpair to wake it, opened without
// close-on-exec and out of any option's reach: open() makes the multi
// handle and marks the Unix sockets that appeared meanwhile
// close-on-exec.  An exec in another thread during those microseconds
// inherits them, and another thread's Unix socket made in them is
// marked too (see ndbm(3)).
class Transfers {
public:
	Transfers() = default;
	Transfers(const Transfers &) = delete;
	Transfers &operator=(const Transfers &) = delete;
	~Transfers();

	// 0, or ENOMEM.
	int open();
	// Runs the transfer easy is set up for, as curl_easy_perform would.
	CURLcode perform(CURL *easy);

private:
	CURLM *multi_ = nullptr;
};

// What a probe of the member at host_port, whose connection closed
// without a word, finds: the verdict of a mismatch of the TLS settings
// (EPROTO, EKEYREJECTED, ENOKEY), or else original, when the probe tells
// nothing or the member speaks as the settings say.  Its transfers run
// on transfers.
Verdict probe_member(Transfers &transfers, const std::string &host_port, curl_slist *resolve, const EtcdTls &tls,
	long timeout_ms, const Verdict &original);

class EtcdClient {
public:
	using Deadline = std::chrono::steady_clock::time_point;

	EtcdClient() = default;
	EtcdClient(const EtcdClient &) = delete;
	EtcdClient &operator=(const EtcdClient &) = delete;
	~EtcdClient();

	// Prepares to reach the members of name and, when settings name a user,
	// authenticates.  Takes the password out of settings.  Returns 0 or an
	// errno: ENXIO when no member's host has an address.
	int connect(const EtcdName &name, EtcdSettings &settings);

	// The end of the deadline of a call that starts now.
	Deadline deadline() const;
	// Makes each later call try for milliseconds, through members that
	// are absent as well (a cluster being restarted).
	void set_wait(unsigned int milliseconds);
	long deadline_ms() const { return deadline_ms_; }

	// Posts body to path (such as "/v3/kv/range") by the retry rule above.
	// Returns 0 with the answer in reply, ETIMEDOUT once until has passed,
	// the errno of an unreachable cluster, or of the cluster's refusal.
	int call(const char *path, const std::string &body, Effect effect, Json &reply, Deadline until);
	int call(const char *path, const Json &request, Effect effect, Json &reply);
	// call for a read whose answer, when it comes with HTTP status 200,
	// is left as text, which answer() holds until the next call: for
	// answers too large to be worth a document.
	int call_for_text(const char *path, const Json &request);
	const std::string &answer() const { return answer_; }
	// A read of at most limit keys from key up to range_end at revision,
	// over the member's gRPC API (etcd_grpc.cpp).  Returns true with err
	// 0 and out filled, or with err the cluster's final refusal; false
	// when the read is left to the gateway (call_for_text).
	bool range_over_grpc(std::string_view key, std::string_view range_end, int64_t limit, int64_t revision,
		RangeAnswer &out, int &err);

	size_t max_request_bytes() const { return max_request_bytes_; }
	size_t max_txn_ops() const { return max_txn_ops_; }

	// What ended the last call that failed, in words, and the member it
	// reached last ("HOST:PORT"), while the calls after it did not
	// succeed; null and "" once one did.
	const char *failure_words() const noexcept { return failure_ != 0 ? etcd_failure_words(failure_) : nullptr; }
	std::string_view failure_member() const noexcept
	{
		return failure_ != 0 && failure_member_ != nullptr ? std::string_view(*failure_member_)
								   : std::string_view();
	}

private:
	struct Member {
		std::string url;        // scheme, host and port
		std::string host_port;  // as the name gives them, brackets and all
		int unresolved = 0;     // the errno of a host without an address, or 0
	};

	// What the members did in one round of a call.
	struct Round {
		size_t tried = 0;
		size_t unreached = 0;  // members that could not be reached at all
		int absent = 0;        // the errno of an absent member; ECONNREFUSED first
		int settings = 0;      // the errno of a member whose TLS does not match
		void note(const Verdict &v);
	};

	Verdict attempt(const char *path, const std::string &body, Json &reply, long timeout_ms);
	int call(const char *path, const std::string &body, Effect effect, Json &reply, Deadline until, bool text);
	int call_members(
		const char *path, const std::string &body, Effect effect, Json &reply, Deadline until, bool text);
	// The errno that ends a call after round, or 0 to go on.
	int unreachable(const Round &round, bool maybe_applied, Effect effect) const;
	int authenticate(Deadline until);
	void set_headers();
	CURL *grpc_handle();
	void set_grpc_headers();

	Transfers transfers_;
	CURL *curl_ = nullptr;
	curl_slist *resolve_ = nullptr;
	curl_slist *headers_ = nullptr;
	std::vector<Member> members_;
	size_t current_ = 0;
	EtcdTls tls_;
	std::string user_, password_, token_;
	std::string answer_;
	char curl_words_[CURL_ERROR_SIZE] = {};
	long deadline_ms_ = 0;
	bool waits_for_absent_ = false;
	bool answered_ = false;  // a member has answered the client
	bool text_ = false;      // a call_for_text is under way
	CURL *grpc_ = nullptr;   // for range_over_grpc, made at its first
	curl_slist *grpc_headers_ = nullptr;
	std::string grpc_lines_;  // the headers and trailers of its answer
	bool grpc_off_ = false;   // a member did not speak gRPC to the client
	size_t max_request_bytes_ = 0;
	size_t max_txn_ops_ = 0;
	int failure_ = 0;                              // of the last call, or 0
	const std::string *failure_member_ = nullptr;  // its member's host_port
};
