// SPDX-License-Identifier: MIT
// The transport options every libcurl handle of the engine shares, the
// multi handle its transfers run on (Transfers, etcd_client.h), and the
// probe of a member whose connection closed without a word before the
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
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/socket.h>
#include <vector>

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

// The descriptors open in the process, in the order /proc lists them.
std::vector<int> open_descriptors()
{
	std::vector<int> fds;
	DIR *listing = opendir("/proc/self/fd");
	if (listing == nullptr)
		return fds;
	while (const dirent *entry = readdir(listing))
		if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != dirfd(listing))
			fds.push_back(std::atoi(entry->d_name));
	closedir(listing);
	return fds;
}

bool is_unix_socket(int fd)
{
	int domain = 0;
	socklen_t length = sizeof domain;
	return getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && domain == AF_UNIX;
}

// Marks close-on-exec the Unix sockets opened since before was listed
// that are not marked yet.
void close_new_unix_sockets_on_exec(const std::vector<int> &before)
{
	for (int fd : open_descriptors()) {
		if (std::find(before.begin(), before.end(), fd) != before.end())
			continue;
		int flags = fcntl(fd, F_GETFD);
		if (flags >= 0 && !(flags & FD_CLOEXEC) && is_unix_socket(fd))
			fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
	}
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
CURLcode handshake(Transfers &transfers, const std::string &host_port, curl_slist *resolve, const EtcdTls &tls,
	bool verify, long timeout_ms, std::string &words)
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
	CURLcode code = transfers.perform(easy.get());
	words = buffer;
	return code;
}

// Whether the member answers a plain HTTP request for its version, which
// changes nothing.
bool answers_http(Transfers &transfers, const std::string &host_port, curl_slist *resolve, long timeout_ms)
{
	char buffer[CURL_ERROR_SIZE];
	Easy easy = easy_for("http://" + host_port + "/version", resolve, EtcdTls(), timeout_ms, buffer);
	long status = 0;
	return easy != nullptr && transfers.perform(easy.get()) == CURLE_OK &&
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

Transfers::~Transfers()
{
	if (multi_ != nullptr)
		curl_multi_cleanup(multi_);
}

int Transfers::open()
{
	std::vector<int> before = open_descriptors();
	multi_ = curl_multi_init();
	if (multi_ == nullptr)
		return ENOMEM;
	close_new_unix_sockets_on_exec(before);
	return 0;
}

// As curl_easy_perform runs a transfer on a multi handle of its own.
CURLcode Transfers::perform(CURL *easy)
{
	if (curl_multi_add_handle(multi_, easy) != CURLM_OK)
		return CURLE_OUT_OF_MEMORY;
	int running = 1;
	CURLMcode status = CURLM_OK;
	while (running > 0 && status == CURLM_OK) {
		status = curl_multi_perform(multi_, &running);
		if (status == CURLM_OK && running > 0)
			status = curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
	}
	CURLcode result = status == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_RECV_ERROR;
	int left = 0;
	while (CURLMsg *message = curl_multi_info_read(multi_, &left))
		if (message->msg == CURLMSG_DONE && message->easy_handle == easy)
			result = message->data.result;
	curl_multi_remove_handle(multi_, easy);
	return result;
}

Verdict probe_member(Transfers &transfers, const std::string &host_port, curl_slist *resolve, const EtcdTls &tls,
	long timeout_ms, const Verdict &original)
{
	const Verdict mismatch{EPROTO, Retry::elsewhere, false, Unreached::settings};
	std::string words;
	if (!tls.on()) {
		// Plain HTTP met silence: a member that completes a handshake, or
		// sends a TLS alert, is a TLS listener.
		CURLcode code = handshake(transfers, host_port, resolve, tls, false, timeout_ms, words);
		bool speaks_tls = code == CURLE_OK ||
			(code == CURLE_SSL_CONNECT_ERROR && words.find("alert") != std::string::npos);
		return speaks_tls ? mismatch : original;
	}
	CURLcode code = handshake(transfers, host_port, resolve, tls, true, timeout_ms, words);
	Verdict found = verdict_of_transfer(code, false, 0, words);
	if (found.unreached == Unreached::settings)
		return found;
	// A handshake met silence too: a member that answers plain HTTP is no
	// TLS listener.
	if (code == CURLE_SSL_CONNECT_ERROR && answers_http(transfers, host_port, resolve, timeout_ms))
		return mismatch;
	return original;
}
