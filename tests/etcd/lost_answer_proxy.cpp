// SPDX-License-Identifier: MIT
#include "lost_answer_proxy.h"

#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int poll_ms = 50;

sockaddr_in loopback(int port)
{
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	addr.sin_port = htons(static_cast<uint16_t>(port));
	return addr;
}

bool send_all(int fd, const char *bytes, ssize_t size)
{
	while (size > 0) {
		ssize_t n = send(fd, bytes, static_cast<size_t>(size), MSG_NOSIGNAL);
		if (n <= 0)
			return false;
		bytes += n;
		size -= n;
	}
	return true;
}

}  // namespace

LostAnswerProxy::LostAnswerProxy(int upstream_port) : upstream_port_(upstream_port)
{
	listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in addr = loopback(0);
	socklen_t length = sizeof addr;
	if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
	    listen(listener_, 8) != 0 ||
	    getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &length) != 0)
		throw std::runtime_error("the proxy cannot listen");
	port_ = ntohs(addr.sin_port);
	thread_ = std::thread([this] { serve(); });
}

LostAnswerProxy::~LostAnswerProxy()
{
	stop_ = true;
	thread_.join();
	close(listener_);
}

void LostAnswerProxy::arm(const std::string &path)
{
	std::lock_guard<std::mutex> lock(mutex_);
	armed_path_ = path;
}

void LostAnswerProxy::serve()
{
	while (!stop_) {
		pollfd p{listener_, POLLIN, 0};
		if (poll(&p, 1, poll_ms) <= 0)
			continue;
		int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
		if (client >= 0) {
			relay(client);
			close(client);
		}
	}
}

// Relays one client connection until either side closes it, or until the
// answer to the armed request arrives.
void LostAnswerProxy::relay(int client)
{
	int upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in addr = loopback(upstream_port_);
	if (upstream < 0 || connect(upstream, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
		if (upstream >= 0)
			close(upstream);
		return;
	}
	bool losing = false;
	char buffer[65536];
	while (!stop_) {
		pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
		if (poll(p, 2, poll_ms) <= 0)
			continue;
		if (p[0].revents != 0) {
			ssize_t n = recv(client, buffer, sizeof buffer, 0);
			if (n <= 0)
				break;
			{
				// A request line starts a chunk of its own: curl sends the
				// headers in one write.
				std::lock_guard<std::mutex> lock(mutex_);
				std::string start = "POST " + armed_path_ + " ";
				if (!armed_path_.empty() && std::string(buffer, static_cast<size_t>(n)).rfind(start, 0) == 0) {
					losing = true;
					armed_path_.clear();
				}
			}
			if (!send_all(upstream, buffer, n))
				break;
		}
		if (p[1].revents != 0) {
			ssize_t n = recv(upstream, buffer, sizeof buffer, 0);
			if (n <= 0)
				break;
			if (losing) {
				lost_++;
				break;
			}
			if (!send_all(client, buffer, n))
				break;
		}
	}
	close(upstream);
}
