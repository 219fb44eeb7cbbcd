// SPDX-License-Identifier: MIT
// What a member's answer, or the lack of one, means for a call: the
// errno to report, and whether and how the call may be tried again.
#pragma once

#include <curl/curl.h>
#include <nlohmann/json_fwd.hpp>

#include <string>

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

// An answer with HTTP status http_status, body text and that body read as
// JSON (discarded when it is none).
Verdict verdict_of_answer(long http_status, const std::string &text, const nlohmann::json &reply);
