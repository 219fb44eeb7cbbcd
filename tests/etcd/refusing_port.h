// SPDX-License-Identifier: MIT
// A port of 127.0.0.1 that nothing listens on: bound, and never listened
// on, so that a connection to it is refused and no other program takes
// the port while the object lives; or one that listens and never answers.
#pragma once

#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

class RefusingPort {
public:
	// listening: the port takes connections into its backlog, and never
	// answers on them, as a member paused with SIGSTOP does.
	explicit RefusingPort(bool listening = false)
	{
		fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_in addr{};
		addr.sin_family = AF_INET;
		addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t length = sizeof addr;
		if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
			getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &length) == 0 &&
			(!listening || listen(fd_, 16) == 0))
			port_ = ntohs(addr.sin_port);
	}
	RefusingPort(const RefusingPort &) = delete;
	RefusingPort &operator=(const RefusingPort &) = delete;
	~RefusingPort() { close(fd_); }
	// HOST:PORT, as a name lists a member.
	std::string member() const { return "127.0.0.1:" + std::to_string(port_); }

private:
	int fd_ = -1;
	int port_ = 0;
};
