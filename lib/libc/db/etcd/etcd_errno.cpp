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

bool says(const std::string &message, const char *words)
{
	return message.find(words) != std::string::npos;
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

// ResourceExhausted covers a cluster out of space (final) and a member
// with too many requests pending, refused before proposing (retry).
Verdict resource_exhausted(const std::string &message)
{
	if (says(message, "too many requests"))
		return {ETIMEDOUT, Retry::elsewhere};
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

Verdict verdict_of_transfer(CURLcode code, bool sent)
{
	switch (code) {
	case CURLE_OK:
		return {0, Retry::no};
	case CURLE_OUT_OF_MEMORY:
		return {ENOMEM, Retry::no, sent};
	case CURLE_SSL_CACERT_BADFILE:
	case CURLE_SSL_CERTPROBLEM:
	case CURLE_SSL_CIPHER:
	case CURLE_SSL_ENGINE_NOTFOUND:
	case CURLE_SSL_ENGINE_SETFAILED:
		return {EACCES, Retry::no};
	case CURLE_COULDNT_RESOLVE_HOST:
	case CURLE_COULDNT_CONNECT:
		return {ETIMEDOUT, Retry::elsewhere, false};
	default:  // a timeout, a connection lost, a refused handshake
		return {ETIMEDOUT, Retry::elsewhere, sent};
	}
}

Verdict verdict_of_answer(long http_status, const std::string &text, const nlohmann::json &reply)
{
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
