// SPDX-License-Identifier: MIT
// The one road from what a member did to errno: a failed transfer
// (libcurl's code), or an answer of the gateway (its HTTP status and the
// gRPC status code it carries), becomes a Verdict: the errno to report and
// whether the request may be sent again.  What the client does with a
// Verdict is its retry rule (etcd_client.h).
#pragma once

#include <curl/curl.h>
#include <nlohmann/json_fwd.hpp>

#include <string>

enum class Retry {
	no,            // final: report err, whichever member is asked
	elsewhere,     // this member cannot serve it now: try the next one; the
	               // request may have been carried out when sent is true
	unknown,       // an answer nothing here explains: the call ends, and a
	               // write may have been applied
	authenticate,  // the token ran out: get a new one, then try again
};

struct Verdict {
	int err;  // 0 for success
	Retry retry;
	bool sent = false;  // the request may have reached the cluster
};

// gRPC status codes, as the gateway reports them in "code".
enum GrpcCode : long {
	grpc_ok = 0,
	grpc_cancelled = 1,
	grpc_unknown = 2,
	grpc_invalid_argument = 3,
	grpc_deadline_exceeded = 4,
	grpc_not_found = 5,
	grpc_permission_denied = 7,
	grpc_resource_exhausted = 8,
	grpc_failed_precondition = 9,
	grpc_aborted = 10,
	grpc_out_of_range = 11,
	grpc_unimplemented = 12,
	grpc_internal = 13,
	grpc_unavailable = 14,
	grpc_data_loss = 15,
	grpc_unauthenticated = 16,
};

// A transfer that failed with code.  sent says whether any of the request
// may have reached the member.
Verdict verdict_of_transfer(CURLcode code, bool sent);

// An error of the cluster: its gRPC code and message.
Verdict verdict_of_error(long grpc_code, const std::string &message);

// An answer with HTTP status http_status, body text and that body read as
// JSON (discarded when it is none).
Verdict verdict_of_answer(long http_status, const std::string &text, const nlohmann::json &reply);
