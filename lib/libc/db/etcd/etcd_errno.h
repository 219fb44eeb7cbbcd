// What a member's answer, or the lack of one, means for a call: the
// errno to report, and whether and how the call may be tried again.
#pragma once

#include <curl/curl.h>
#include <nlohmann/json_fwd.hpp>

enum class Retry {
	no,              // final: report err
	not_applied,     // try another member; the request was not carried out
	maybe_applied,   // try another member; the request may have been carried out
	authenticate,    // get a new token, then try again
};

struct Verdict {
	int err;  // 0 for success
	Retry retry;
};

// A transfer that failed with code.  sent says whether any of the request
// may have reached the member.
Verdict verdict_of_transfer(CURLcode code, bool sent);

// An answer with HTTP status http_status and body reply (null when the
// body is no JSON).
Verdict verdict_of_answer(long http_status, const nlohmann::json &reply);
