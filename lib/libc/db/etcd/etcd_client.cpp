// SPDX-License-Identifier: MIT
// The client: members, attempts, rounds, pauses and tokens; its retry
// rule is written in etcd_client.h, and carried out by EtcdClient::call
// alone.
#include "etcd_client.h"
#include "etcd_tuning.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <netdb.h>
#include <sys/socket.h>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

int global_init() noexcept
{
	static std::once_flag once;
	static CURLcode result = CURLE_OK;
	std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
	return result == CURLE_OK ? 0 : ENOMEM;
}

size_t append_answer(char *bytes, size_t size, size_t count, void *answer)
{
	static_cast<std::string *>(answer)->append(bytes, size * count);
	return size * count;
}

std::string bracketed(std::string host)
{
	if (host.find(':') == std::string::npos)
		return host;
	std::string out;
	out.reserve(host.size() + 2);
	out += '[';
	out += host;
	out += ']';
	return out;
}

// The errno a failed lookup of a host's address stands for: ENXIO for a
// name the resolver has no address for, or could not ask about.
int errno_of_lookup(int gai_error)
{
	switch (gai_error) {
	case EAI_MEMORY:
		return ENOMEM;
	case EAI_SYSTEM:
		return errno != 0 ? errno : ENXIO;
	default:  // EAI_NONAME, EAI_NODATA, EAI_AGAIN, EAI_FAIL, EAI_FAMILY, ...
		return ENXIO;
	}
}

// The first address host has, as text, into address; returns 0 or the
// errno of a failed lookup.
int address_of(const EtcdMember &m, std::string &address)
{
	addrinfo hints{};
	hints.ai_family = AF_UNSPEC;
	hints.ai_socktype = SOCK_STREAM;
	addrinfo *found = nullptr;
	errno = 0;
	if (int rc = getaddrinfo(m.host.c_str(), m.port.c_str(), &hints, &found))
		return errno_of_lookup(rc);
	if (found == nullptr)
		return ENXIO;
	char text[NI_MAXHOST];
	int rc = getnameinfo(found->ai_addr, found->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
	bool v6 = found->ai_family == AF_INET6;
	freeaddrinfo(found);
	if (rc != 0)
		return ENXIO;
	address = v6 ? bracketed(text) : text;
	return 0;
}

// A connection the member closed without a word, before the client ever
// had an answer: what a mismatch of TLS settings looks like from here,
// and what the network's faults look like too.
bool closed_silently(CURLcode code, const Verdict &v)
{
	if (v.unreached != Unreached::no)
		return false;
	return code == CURLE_GOT_NOTHING || code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR ||
		code == CURLE_SSL_CONNECT_ERROR;
}

long until_ms(Clock::time_point until)
{
	return std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
}

}  // namespace

EtcdClient::~EtcdClient()
{
	if (curl_ != nullptr)
		curl_easy_cleanup(curl_);
	if (grpc_ != nullptr)
		curl_easy_cleanup(grpc_);
	curl_slist_free_all(resolve_);
	curl_slist_free_all(headers_);
	curl_slist_free_all(grpc_headers_);
	wipe_secret(password_);
	wipe_secret(token_);
}

int EtcdClient::connect(const EtcdName &name, EtcdSettings &settings)
{
	if (int err = global_init())
		return err;
	if (int err = transfers_.open())
		return err;
	curl_ = curl_easy_init();
	if (curl_ == nullptr)
		return ENOMEM;
	deadline_ms_ = settings.deadline_ms;
	max_request_bytes_ = settings.max_request_bytes;
	max_txn_ops_ = settings.max_txn_ops;
	tls_ = settings.tls;
	const char *scheme = tls_.on() ? "https://" : "http://";
	int lookup_error = 0;
	for (const EtcdMember &m : name.members) {
		Member member;
		member.host_port = bracketed(m.host) + ":" + m.port;
		member.url = scheme + member.host_port;
		std::string address;
		member.unresolved = address_of(m, address);
		if (member.unresolved == ENOMEM)
			return ENOMEM;
		if (member.unresolved == 0) {
			std::string entry = m.host + ":" + m.port + ":" + address;
			curl_slist *grown = curl_slist_append(resolve_, entry.c_str());
			if (grown == nullptr)
				return ENOMEM;
			resolve_ = grown;
		} else if (lookup_error == 0) {
			lookup_error = member.unresolved;
		}
		members_.push_back(std::move(member));
	}
	if (resolve_ == nullptr)
		return lookup_error;

	set_transport(curl_, resolve_, tls_);
	curl_easy_setopt(curl_, CURLOPT_POST, 1L);
	curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, append_answer);
	curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &answer_);
	curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, curl_words_);
	set_headers();
	if (headers_ == nullptr)
		return ENOMEM;
	user_ = settings.user;
	password_ = std::move(settings.password);
	wipe_secret(settings.password);
	if (user_.empty())
		return 0;
	// A cluster without authentication serves everyone: a user named for
	// it is not needed.
	int err = authenticate(deadline());
	return err == ENOTSUP ? 0 : err;
}

curl_slist *header_list(std::initializer_list<const char *> lines) noexcept
{
	curl_slist *list = nullptr;
	for (const char *line : lines) {
		if (line == nullptr)
			continue;
		curl_slist *grown = curl_slist_append(list, line);
		if (grown == nullptr) {
			curl_slist_free_all(list);
			return nullptr;
		}
		list = grown;
	}
	return list;
}

void EtcdClient::set_headers()
{
	curl_slist_free_all(headers_);
	std::string authorization = "Authorization: " + token_;
	headers_ = header_list(
		{"Content-Type: application/json", "Expect:", token_.empty() ? nullptr : authorization.c_str()});
	wipe_secret(authorization);
	curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
}

// The token etcd gives for the user and password.  The password's bytes
// live in password_ and in the request body built here, which is wiped
// once sent.  libcurl copies a body this small into its own request
// buffer, and the TLS library into its records; those copies are freed
// unwiped, beyond this engine's reach.
int EtcdClient::authenticate(Deadline until)
{
	token_.clear();
	set_headers();
	std::string body = authenticate_body(user_, password_);
	Json reply;
	int err = call("/v3/auth/authenticate", body, Effect::read, reply, until);
	wipe_secret(body);
	if (err != 0)
		return err;
	auto token = reply.find("token");
	if (token == reply.end() || !token->is_string())
		return EACCES;
	token_ = token->get<std::string>();
	set_headers();
	return headers_ != nullptr ? 0 : ENOMEM;
}

EtcdClient::Deadline EtcdClient::deadline() const
{
	return Clock::now() + std::chrono::milliseconds(deadline_ms_);
}

void EtcdClient::set_wait(unsigned int milliseconds)
{
	deadline_ms_ = static_cast<long>(milliseconds);
	waits_for_absent_ = milliseconds > 0;
}

Verdict EtcdClient::attempt(const char *path, const std::string &body, Json &reply, long timeout_ms)
{
	const Member &m = members_[current_];
	if (m.unresolved != 0)
		return {m.unresolved, Retry::elsewhere, false, Unreached::absent};
	std::string url = m.url + path;
	answer_.clear();
	curl_words_[0] = '\0';
	curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
	curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
	curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
	curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, timeout_ms);
	curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS, std::min(timeout_ms, etcd_tuning::longest_connect_ms));
	CURLcode code = transfers_.perform(curl_);
	curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, nullptr);
	if (code != CURLE_OK) {
		curl_off_t sent = 0;
		curl_easy_getinfo(curl_, CURLINFO_SIZE_UPLOAD_T, &sent);
		long headers = 0, os_errno = 0;
		curl_easy_getinfo(curl_, CURLINFO_REQUEST_SIZE, &headers);
		curl_easy_getinfo(curl_, CURLINFO_OS_ERRNO, &os_errno);
		Verdict v = verdict_of_transfer(code, sent > 0 || headers > 0, static_cast<int>(os_errno), curl_words_);
		if (!answered_ && closed_silently(code, v))
			v = probe_member(transfers_, m.host_port, resolve_, tls_,
				std::min(timeout_ms, etcd_tuning::longest_connect_ms), v);
		return v;
	}
	answered_ = true;
	long status = 0;
	curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
	if (text_ && status == 200 && !answer_.empty() && answer_[0] == '{')
		return {0, Retry::no};
	reply = Json::parse(answer_, nullptr, false);
	return verdict_of_answer(status, answer_, reply);
}

int EtcdClient::call(const char *path, const Json &request, Effect effect, Json &reply)
{
	return call(path, request.dump(), effect, reply, deadline());
}

int EtcdClient::call_for_text(const char *path, const Json &request)
{
	Json reply;
	return call(path, request.dump(), Effect::read, reply, deadline(), true);
}

int EtcdClient::call(const char *path, const std::string &body, Effect effect, Json &reply, Deadline until)
{
	return call(path, body, effect, reply, until, false);
}

void EtcdClient::Round::note(const Verdict &v)
{
	tried++;
	if (v.unreached == Unreached::no)
		return;
	unreached++;
	if (v.unreached == Unreached::settings && settings == 0)
		settings = v.err;
	if (v.unreached == Unreached::absent && (absent == 0 || v.err == ECONNREFUSED))
		absent = v.err;
}

int EtcdClient::unreachable(const Round &round, bool maybe_applied, Effect effect) const
{
	if (round.unreached < members_.size() || round.tried < members_.size())
		return 0;
	// A write that may have been applied keeps trying to learn whether.
	if (maybe_applied && effect == Effect::guarded_write)
		return 0;
	if (round.settings != 0)
		return round.settings;
	return waits_for_absent_ ? 0 : round.absent;
}

int EtcdClient::call(const char *path, const std::string &body, Effect effect, Json &reply, Deadline until, bool text)
{
	failure_ = call_members(path, body, effect, reply, until, text);
	failure_member_ = members_.empty() ? nullptr : &members_[current_].host_port;
	return failure_;
}

int EtcdClient::call_members(
	const char *path, const std::string &body, Effect effect, Json &reply, Deadline until, bool text)
{
	text_ = text;
	long attempt_cap = std::clamp(deadline_ms_ / etcd_tuning::attempt_share, etcd_tuning::shortest_attempt_ms,
		etcd_tuning::longest_attempt_ms);
	bool maybe_applied = false;
	bool authenticated = false;
	long pause_ms = etcd_tuning::first_pause_ms;
	Round round, last_round;
	bool round_made = false;  // a whole round has been made
	// What a call that runs out of time reports: an unreachable cluster
	// as such, unless a write may have been applied.
	auto out_of_time = [&] {
		bool unknown = maybe_applied && effect == Effect::guarded_write;
		if (!unknown && last_round.unreached == members_.size())
			return last_round.settings != 0 ? last_round.settings : last_round.absent;
		return ETIMEDOUT;
	};
	for (;;) {
		long remaining = until_ms(until);
		if (round.tried == members_.size()) {
			if (int err = unreachable(round, maybe_applied, effect))
				return err;
			last_round = round;
			round = Round();
			round_made = true;
			if (remaining <= 0)
				return out_of_time();
			std::this_thread::sleep_for(std::chrono::milliseconds(std::min(pause_ms, remaining)));
			pause_ms = std::min(pause_ms * 2, etcd_tuning::longest_pause_ms);
			continue;
		}
		if (remaining <= 0 && round_made)
			return out_of_time();
		// The first round's attempts get their shortest time even past
		// the deadline; later ones no more than is left.
		long timeout = round_made ? std::min(remaining, attempt_cap)
					  : std::clamp(remaining, etcd_tuning::shortest_attempt_ms, attempt_cap);
		Verdict v = attempt(path, body, reply, timeout);
		if (v.err == 0)
			return 0;
		maybe_applied = maybe_applied || v.sent;
		// What a write that ends here without its answer reports.
		int unanswered = effect == Effect::guarded_write && maybe_applied ? ETIMEDOUT : v.err;
		switch (v.retry) {
		case Retry::no:
		case Retry::unknown:
			return unanswered;
		case Retry::authenticate:
			// No token while one is being fetched: that request's own
			// refusal is final.
			if (authenticated || user_.empty() || token_.empty())
				return unanswered;
			authenticated = true;
			if (int err = authenticate(until))
				return effect == Effect::guarded_write && maybe_applied ? ETIMEDOUT : err;
			text_ = text;
			continue;
		case Retry::elsewhere:
			round.note(v);
			current_ = (current_ + 1) % members_.size();
			continue;
		}
	}
}
