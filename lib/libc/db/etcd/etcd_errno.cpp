// SPDX-License-Identifier: MIT
// Errors are told apart by their gRPC status code.  Message text is read
// only where one code covers errors that call for different errnos or a
// different retry; each such place says why.  The messages are etcd's own
// (etcdserver/api/v3rpc/rpctypes), stable across its 3.x releases.
#include "etcd_errno.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <string>

namespace {

bool says(std::string_view message, const char *words)
{
	return message.find(words) != std::string_view::npos;
}

// A TLS alert by which a member refused the client's certificate, or the
// lack of one, in OpenSSL's words ("sslv3 alert bad certificate", "tlsv13
// alert certificate required").
bool refuses_certificate(std::string_view words)
{
	if (!says(words, "alert"))
		return false;
	for (const char *alert : {"bad certificate", "certificate required", "unknown ca", "certificate unknown",
		     "certificate expired", "certificate revoked", "unsupported certificate", "access denied"})
		if (says(words, alert))
			return true;
	return false;
}

// InvalidArgument covers a request past the cluster's limits (E2BIG, which
// the caller can act on), a token from before an authentication change
// (a new one serves), a wrong user or password or none at all (EACCES),
// and requests this engine never sends malformed (EINVAL).
Verdict invalid_argument(const std::string &message)
{
	if (says(message, "request is too large") || says(message, "too many operations"))
		return {E2BIG, Retry::no};
	if (says(message, "revision of auth store is old") || says(message, "revision in header is old"))
		return {EACCES, Retry::authenticate};
	if (says(message, "authentication failed") || says(message, "user name is empty"))
		return {EACCES, Retry::no};
	return {EINVAL, Retry::no};
}

// ResourceExhausted covers a cluster out of space (final), a member
// with too many requests pending, refused before proposing (retry), and
// a request larger than the member's gRPC takes, which is past the
// cluster's --max-request-bytes (E2BIG, as a request too large).
Verdict resource_exhausted(const std::string &message)
{
	if (says(message, "too many requests"))
		return {ETIMEDOUT, Retry::elsewhere};
	if (says(message, "larger than max"))
		return {E2BIG, Retry::no};
	return {ENOSPC, Retry::no};
}

// FailedPrecondition covers authentication being off (ENOTSUP: the
// caller named a user the cluster does not need), a user or role that
// does not exist (EACCES), and a member that is not the leader for a
// request only a leader serves (try the next one).
Verdict failed_precondition(const std::string &message)
{
	if (says(message, "authentication is not enabled"))
		return {ENOTSUP, Retry::no};
	if (says(message, "not leader"))
		return {ETIMEDOUT, Retry::elsewhere};
	return {EACCES, Retry::no};
}

}  // namespace

Verdict verdict_of_error(long code, const std::string &message)
{
	switch (code) {
	case grpc_ok:
		return {0, Retry::no};
	case grpc_invalid_argument:
		return invalid_argument(message);
	case grpc_resource_exhausted:
		return resource_exhausted(message);
	case grpc_failed_precondition:
		return failed_precondition(message);
	case grpc_permission_denied:
		return {EACCES, Retry::no};
	case grpc_unauthenticated:
		return {EACCES, Retry::authenticate};
	case grpc_not_found:
		return {EINVAL, Retry::no};
	case grpc_out_of_range:  // a revision compacted away, or not yet reached
		return {ENODATA, Retry::no};
	case grpc_unimplemented:
		return {EPROTO, Retry::no};
	case grpc_data_loss:
		return {EIO, Retry::no};
	// The member has no leader, lost it, timed out waiting for the commit
	// or is stopping: another member may serve, and a write sent may have
	// been carried out all the same.
	case grpc_cancelled:
	case grpc_deadline_exceeded:
	case grpc_unavailable:
		return {ETIMEDOUT, Retry::elsewhere, true};
	default:  // Unknown, Aborted, Internal and codes yet to come
		return {EIO, Retry::unknown, true};
	}
}

Verdict verdict_of_transfer(CURLcode code, bool sent, int os_errno, std::string_view words)
{
	switch (code) {
	case CURLE_OK:
		return {0, Retry::no};
	case CURLE_OUT_OF_MEMORY:
		return {ENOMEM, Retry::no, sent};
	case CURLE_COULDNT_RESOLVE_HOST:
		return {ENXIO, Retry::elsewhere, false, Unreached::absent};
	case CURLE_COULDNT_CONNECT:
		// The system's own "no": nothing listens, or no route leads there.
		if (os_errno == ECONNREFUSED || os_errno == EHOSTUNREACH || os_errno == ENETUNREACH)
			return {os_errno, Retry::elsewhere, false, Unreached::absent};
		return {ETIMEDOUT, Retry::elsewhere, false};
	case CURLE_PEER_FAILED_VERIFICATION:
		return {EKEYREJECTED, Retry::elsewhere, false, Unreached::settings};
	// The files the settings name, which no member will mend.
	case CURLE_SSL_CACERT_BADFILE:
		return {EKEYREJECTED, Retry::no, false, Unreached::settings};
	case CURLE_SSL_CERTPROBLEM:
		return {ENOKEY, Retry::no, false, Unreached::settings};
	case CURLE_SSL_CIPHER:
	case CURLE_SSL_ENGINE_NOTFOUND:
	case CURLE_SSL_ENGINE_SETFAILED:
		return {EPROTO, Retry::no, false, Unreached::settings};
	case CURLE_SSL_CONNECT_ERROR:
	case CURLE_SEND_ERROR:
	case CURLE_RECV_ERROR:
		// One code covers a handshake the member refused for the client's
		// certificate and a connection the network cut: only the TLS
		// alert in libcurl's words tells the first.  The member then read
		// no request of the connection.
		if (refuses_certificate(words))
			return {ENOKEY, Retry::elsewhere, false, Unreached::settings};
		return {ETIMEDOUT, Retry::elsewhere, sent};
	default:  // a timeout, a connection lost
		return {ETIMEDOUT, Retry::elsewhere, sent};
	}
}

Verdict verdict_of_answer(long http_status, const std::string &text, const nlohmann::json &reply)
{
	// Go's own answer when plain HTTP reaches a TLS listener.
	if (says(text, "HTTP request to an HTTPS server"))
		return {EPROTO, Retry::elsewhere, false, Unreached::settings};
	// The gateway's own refusals come as text, without a status code: a
	// client certificate that names a user (etcd takes users from
	// certificates over gRPC alone; only its text tells), or a request it
	// cannot route.
	if (!reply.is_object() && http_status >= 400 && http_status < 500) {
		bool denied = http_status == 401 || http_status == 403 || says(text, "CommonName");
		return {denied ? EACCES : EPROTO, Retry::no};
	}
	if (!reply.is_object())
		return {EIO, Retry::unknown, true};
	auto error = reply.find("error");
	if (error == reply.end()) {
		if (http_status == 200)
			return {0, Retry::no};
		return {EIO, Retry::unknown, true};
	}
	auto code = reply.find("code");
	long grpc_code = code != reply.end() && code->is_number_integer() ? code->get<long>() : grpc_unknown;
	std::string message = error->is_string() ? error->get<std::string>() : "";
	return verdict_of_error(grpc_code, message);
}

const char *etcd_failure_words(int err) noexcept
{
	switch (err) {
	case ECONNREFUSED:
		return "no etcd member listens where the name says";
	case EHOSTUNREACH:
	case ENETUNREACH:
		return "no route leads to the etcd members the name gives";
	case ENXIO:
		return "no etcd member's host name has an address";
	case EPROTO:
		return "TLS: a member speaks https and NDBM_ETCD_CACERT is not set, or plain http and it is";
	case EKEYREJECTED:
		return "TLS: a member's certificate is not one NDBM_ETCD_CACERT verifies";
	case ENOKEY:
		return "TLS: a member asks for a client certificate, which NDBM_ETCD_CERT and NDBM_ETCD_KEY do not "
		       "give";
	case ETIMEDOUT:
		return "no quorum of the etcd cluster answered before the deadline";
	case E2BIG:
		return "the etcd cluster refused a request as too large: its --max-request-bytes or --max-txn-ops "
		       "is below NDBM_ETCD_MAX_REQUEST_BYTES or NDBM_ETCD_MAX_TXN_OPS";
	case ENOSPC:
		return "the etcd cluster is out of space (--quota-backend-bytes)";
	case EACCES:
		return "the etcd cluster refused the user NDBM_ETCD_USER names, its password, or the request";
	case ENOTSUP:
		return "the etcd cluster has no authentication on, for the user NDBM_ETCD_USER names";
	case ENODATA:
		return "the etcd cluster compacted away the revision the call read at";
	case ENOMEM:
		return "memory for a request to the etcd cluster";
	case EINVAL:
		return "the etcd cluster refused a request as malformed";
	default:
		return "an answer of the etcd cluster this library does not know";
	}
}
