// SPDX-License-Identifier: MIT
#include "etcd_errno.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <string>

namespace {

// gRPC status codes, as the gateway reports them in "code".
enum GrpcCode {
	invalid_argument = 3,
	deadline_exceeded = 4,
	not_found = 5,
	permission_denied = 7,
	resource_exhausted = 8,
	failed_precondition = 9,
	unavailable = 14,
	unauthenticated = 16,
};

bool says(const std::string &message, const char *words)
{
	return message.find(words) != std::string::npos;
}

// An error from the cluster rather than from one member.
Verdict verdict_of_error(long code, const std::string &message)
{
	if (says(message, "request is too large") || says(message, "too many operations"))
		return {E2BIG, Retry::no};
	if (says(message, "database space exceeded"))
		return {ENOSPC, Retry::no};
	if (says(message, "authentication is not enabled"))
		return {ENOTSUP, Retry::no};
	if (says(message, "invalid auth token") || says(message, "auth: revision in header is old"))
		return {EACCES, Retry::authenticate};
	if (says(message, "permission denied") || says(message, "authentication failed") ||
	    says(message, "user name") || code == permission_denied || code == unauthenticated)
		return {EACCES, Retry::no};
	if (says(message, "no leader") || says(message, "too many requests") ||
	    says(message, "not capable") || says(message, "unhealthy cluster"))
		return {ETIMEDOUT, Retry::not_applied};
	if (code == unavailable || code == deadline_exceeded || says(message, "timed out") ||
	    says(message, "leader changed") || says(message, "stopped"))
		return {ETIMEDOUT, Retry::maybe_applied};
	if (says(message, "compacted"))
		return {ENODATA, Retry::no};
	if (code == invalid_argument || code == failed_precondition || code == not_found)
		return {EINVAL, Retry::no};
	return {EIO, Retry::maybe_applied};
}

}  // namespace

Verdict verdict_of_transfer(CURLcode code, bool sent)
{
	switch (code) {
	case CURLE_OK:
		return {0, Retry::no};
	case CURLE_OUT_OF_MEMORY:
		return {ENOMEM, Retry::no};
	case CURLE_SSL_CACERT_BADFILE:
	case CURLE_SSL_CERTPROBLEM:
	case CURLE_SSL_CIPHER:
	case CURLE_SSL_ENGINE_NOTFOUND:
	case CURLE_SSL_ENGINE_SETFAILED:
		return {EACCES, Retry::no};
	case CURLE_COULDNT_RESOLVE_HOST:
	case CURLE_COULDNT_CONNECT:
		return {ETIMEDOUT, Retry::not_applied};
	default:
		return {ETIMEDOUT, sent ? Retry::maybe_applied : Retry::not_applied};
	}
}

Verdict verdict_of_answer(long http_status, const std::string &text, const nlohmann::json &reply)
{
	// The gateway's own refusals come as text: a client certificate that
	// names a user (etcd takes users from certificates over gRPC alone),
	// or a request it cannot read.
	if (!reply.is_object() && http_status >= 400 && http_status < 500) {
		bool denied = http_status == 401 || http_status == 403 || says(text, "CommonName");
		return {denied ? EACCES : EPROTO, Retry::no};
	}
	if (!reply.is_object())
		return {EIO, Retry::maybe_applied};
	auto error = reply.find("error");
	if (error == reply.end())
		return http_status == 200 ? Verdict{0, Retry::no} : Verdict{EIO, Retry::maybe_applied};
	auto code = reply.find("code");
	long grpc_code = code != reply.end() && code->is_number() ? code->get<long>() : 0;
	std::string message = error->is_string() ? error->get<std::string>() : "";
	return verdict_of_error(grpc_code, message);
}
