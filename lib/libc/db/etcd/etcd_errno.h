// SPDX-License-Identifier: MIT
// The one road from what a member did to errno: a failed transfer
// (libcurl's code, the system's errno under it and libcurl's words), or
// an answer of the gateway (its HTTP status and the gRPC status code it
// carries), becomes a Verdict: the errno to report, whether the request
// may be sent again, and whether the member could be reached at all.
// What the client does with a Verdict is its retry rule (etcd_client.h).
//
// The errnos of a member that cannot be reached, each naming what to
// look at (ndbm(3) lists them):
//   ECONNREFUSED, EHOSTUNREACH, ENETUNREACH  nothing listens there, or no
//                            route leads there: the member is down
//   ENXIO                    the member's host name has no address
//   EPROTO                   the member speaks https where the settings
//                            give http, or the other way round
//                            (NDBM_ETCD_CACERT, NDBM_ETCD_CERT)
//   EKEYREJECTED             the member's certificate is not one the CA
//                            certificates verify (NDBM_ETCD_CACERT)
//   ENOKEY                   the member asks for a client certificate and
//                            was given none, or refuses the one given
//                            (NDBM_ETCD_CERT, NDBM_ETCD_KEY)
#pragma once

#include <curl/curl.h>
#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

enum class Retry {
	// Final: report err, whichever member is asked.
	no,
	// This member cannot serve it now: try the next one; the request may
	// have been carried out when sent is true.
	elsewhere,
	// An answer nothing here explains: the call ends, and a write may
	// have been applied.
	unknown,
	// The token ran out: get a new one, then try again.
	authenticate,
};

// Why a member did not take the request at all, when it did not.
enum class Unreached {
	no,        // it was reached (or may have been)
	absent,    // nothing listens there, or its host has no address: a wait
		   // for the member to come back may mend it
	settings,  // its TLS does not match the settings: no wait mends it
};

struct Verdict {
	int err;  // 0 for success
	Retry retry;
	bool sent = false;  // the request may have reached the cluster
	Unreached unreached = Unreached::no;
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

// A transfer that failed with code, os_errno as libcurl saw it and words
// libcurl's error buffer holds.  sent says whether any of the request may
// have reached the member.
Verdict verdict_of_transfer(CURLcode code, bool sent, int os_errno = 0, std::string_view words = {});

// An error of the cluster: its gRPC code and message.
Verdict verdict_of_error(long grpc_code, const std::string &message);

// What a call of the client that failed with err met, in words naming
// what to look at: a string that lives as long as the library.
const char *etcd_failure_words(int err) noexcept;

// An answer with HTTP status http_status, body text and that body read as
// JSON (discarded when it is none).
Verdict verdict_of_answer(long http_status, const std::string &text, const nlohmann::json &reply);
