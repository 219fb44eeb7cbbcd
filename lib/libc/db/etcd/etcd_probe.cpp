// SPDX-License-Identifier: MIT
// The transport options every libcurl handle of the engine shares, and
// the probe of a member whose connection closed without a word before the
// client ever had an answer.  Such a close is what a TLS listener does to
// plain HTTP, what a plain listener does to a TLS handshake, and, under
// TLS 1.3, what a member that refuses the client's certificate does (its
// alert can come after libcurl has given up on the connection); the
// network's faults look the same.  The probe tells them apart by a
// handshake of its own, capped at TLS 1.2 so that a refusal of the
// certificate comes inside the handshake, with its alert.  It sends no
// request, so it changes nothing on the member, and it replaces a verdict
// only when the member's side of the handshake shows a mismatch of the
// settings.
#include "etcd_client.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <sys/socket.h>

namespace {

struct EasyCleanup {
	void operator()(CURL *curl) const { curl_easy_cleanup(curl); }
};
using Easy = std::unique_ptr<CURL, EasyCleanup>;

// libcurl's sockets are not inherited by programs the caller executes.
curl_socket_t open_socket(void *, curlsocktype, curl_sockaddr *address)
{
	return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

size_t discard(char *, size_t size, size_t count, void *)
{
	return size * count;
}

// A handle for url that gives up after timeout_ms, with libcurl's words
// of a failure in words.
Easy easy_for(const std::string &url, curl_slist *resolve, const EtcdTls &tls, long timeout_ms,
	char (&words)[CURL_ERROR_SIZE])
{
	Easy easy(curl_easy_init());
	if (easy == nullptr)
		return easy;
	words[0] = '\0';
	set_transport(easy.get(), resolve, tls);
	curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
	curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, timeout_ms);
	curl_easy_setopt(easy.get(), CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
	curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, words);
	curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, discard);
	return easy;
}

// A TLS handshake with the member and nothing after it; verify false
// checks no certificate of the member's.
CURLcode handshake(const std::string &host_port, curl_slist *resolve, const EtcdTls &tls, bool verify,
	long timeout_ms, std::string &words)
{
	char buffer[CURL_ERROR_SIZE];
	Easy easy = easy_for("https://" + host_port + "/", resolve, tls, timeout_ms, buffer);
	if (easy == nullptr)
		return CURLE_OUT_OF_MEMORY;
	curl_easy_setopt(easy.get(), CURLOPT_CONNECT_ONLY, 1L);
	curl_easy_setopt(easy.get(), CURLOPT_SSLVERSION,
		static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
	if (!verify) {
		curl_easy_setopt(easy.get(), CURLOPT_SSL_VERIFYPEER, 0L);
		curl_easy_setopt(easy.get(), CURLOPT_SSL_VERIFYHOST, 0L);
	}
	CURLcode code = curl_easy_perform(easy.get());
	words = buffer;
	return code;
}

// Whether the member answers a plain HTTP request for its version, which
// changes nothing.
bool answers_http(const std::string &host_port, curl_slist *resolve, long timeout_ms)
{
	char buffer[CURL_ERROR_SIZE];
	Easy easy = easy_for("http://" + host_port + "/version", resolve, EtcdTls(), timeout_ms, buffer);
	long status = 0;
	return easy != nullptr && curl_easy_perform(easy.get()) == CURLE_OK &&
		curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status > 0;
}

}  // namespace

void set_transport(CURL *curl, curl_slist *resolve, const EtcdTls &tls)
{
	curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
	curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, open_socket);
	curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
	curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
	// Over TLS a member takes HTTP/2 for gRPC alone; the gateway speaks 1.1.
	curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
	curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
	if (!tls.ca_file.empty())
		curl_easy_setopt(curl, CURLOPT_CAINFO, tls.ca_file.c_str());
	if (!tls.cert_file.empty())
		curl_easy_setopt(curl, CURLOPT_SSLCERT, tls.cert_file.c_str());
	if (!tls.key_file.empty())
		curl_easy_setopt(curl, CURLOPT_SSLKEY, tls.key_file.c_str());
}

Verdict probe_member(const std::string &host_port, curl_slist *resolve, const EtcdTls &tls,
	long timeout_ms, const Verdict &original)
{
	const Verdict mismatch{EPROTO, Retry::elsewhere, false, Unreached::settings};
	std::string words;
	if (!tls.on()) {
		// Plain HTTP met silence: a member that completes a handshake, or
		// sends a TLS alert, is a TLS listener.
		CURLcode code = handshake(host_port, resolve, tls, false, timeout_ms, words);
		bool speaks_tls = code == CURLE_OK ||
			(code == CURLE_SSL_CONNECT_ERROR && words.find("alert") != std::string::npos);
		return speaks_tls ? mismatch : original;
	}
	CURLcode code = handshake(host_port, resolve, tls, true, timeout_ms, words);
	Verdict found = verdict_of_transfer(code, false, 0, words);
	if (found.unreached == Unreached::settings)
		return found;
	// A handshake met silence too: a member that answers plain HTTP is no
	// TLS listener.
	if (code == CURLE_SSL_CONNECT_ERROR && answers_http(host_port, resolve, timeout_ms))
		return mismatch;
	return original;
}
