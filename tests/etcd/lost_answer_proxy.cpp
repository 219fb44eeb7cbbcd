// SPDX-License-Identifier: MIT
#include "lost_answer_proxy.h"

#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Relays TCP connections from a loopback port to an upstream port on the same host, injecting
// faults request by request. The accept thread that serve() starts gives each connection its own
// thread running relay(), which gathers a whole HTTP request, asks fault_for() for its fate and
// applies that to the request or its answer. Armed path, held path and fault shares are set from
// outside and read by those threads under mutex_. A held request stays in held_ until release()
// sends it. Waits are cut into short steps so that stop_ is noticed.
constexpr int poll_ms = 50;

sockaddr_in loopback(int port)
{
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	addr.sin_port = htons(static_cast<uint16_t>(port));
	return addr;
}

int connect_to(int port)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in addr = loopback(port);
	if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

bool send_all(int fd, const char *bytes, size_t size)
{
	while (size > 0) {
		// send() may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
		// into an error return instead of a SIGPIPE that would end the process.
		ssize_t n = send(fd, bytes, size, MSG_NOSIGNAL);
		if (n <= 0)
			return false;
		bytes += n;
		size -= static_cast<size_t>(n);
	}
	return true;
}

// The size of the whole request that text begins, once its headers are
// in text; 0 before.
size_t request_size(const std::string &text)
{
	size_t end = text.find("\r\n\r\n");
	if (end == std::string::npos)
		return 0;
	size_t length = 0;
	// Each step stands on the line break before a header, so the request line is skipped. A body
	// of 5 bytes gives end + 4 + 5, the 4 being the blank line's "\r\n\r\n"; without the header
	// the length counts as 0.
	for (size_t at = text.find("\r\n"); at < end; at = text.find("\r\n", at + 2)) {
		const char field[] = "content-length:";
		if (strncasecmp(text.c_str() + at + 2, field, sizeof field - 1) == 0)
			length = std::stoul(text.substr(at + 2 + sizeof field - 1));
	}
	return end + 4 + length;
}

std::string path_of(const std::string &request)
{
	// Other methods yield an empty path, which matches() accepts for no armed or held path.
	if (request.rfind("POST ", 0) != 0)
		return "";
	return request.substr(5, request.find(' ', 5) - 5);
}

// Waits until fd is readable, for at most poll_ms; false on stop.
bool readable(int fd, const std::atomic<bool> &stop)
{
	while (!stop) {
		// Also returns on a hangup or error, which the caller's recv() then reports.
		pollfd p{fd, POLLIN, 0};
		if (poll(&p, 1, poll_ms) > 0)
			return true;
	}
	return false;
}

void sleep_unless_stopped(int ms, const std::atomic<bool> &stop)
{
	// Sleeps in slices of 10 ms, rounding up: 25 ms takes three slices.
	for (int slept = 0; slept < ms && !stop; slept += 10)
		usleep(10 * 1000);
}

}  // namespace

LostAnswerProxy::LostAnswerProxy(int upstream_port, bool serving) : upstream_port_(upstream_port)
{
	listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	// Port 0 lets the kernel choose a free port, which getsockname() reads back. Clients can
	// connect from here on, and wait in the backlog until serve() runs.
	sockaddr_in addr = loopback(0);
	socklen_t length = sizeof addr;
	if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
		listen(listener_, 64) != 0 || getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &length) != 0)
		throw std::runtime_error("the proxy cannot listen");
	port_ = ntohs(addr.sin_port);
	if (serving)
		serve();
}

void LostAnswerProxy::serve()
{
	if (!thread_.joinable())
		thread_ = std::thread([this] { accept_connections(); });
}

LostAnswerProxy::~LostAnswerProxy()
{
	// The order matters: stop_ ends the accept loop, which joins the connection threads before it
	// returns, so no thread still uses the listener or the members when they go away.
	stop_ = true;
	if (thread_.joinable())
		thread_.join();
	close(listener_);
}

void LostAnswerProxy::arm(const std::string &path)
{
	std::lock_guard<std::mutex> lock(mutex_);
	armed_path_ = path;
}

void LostAnswerProxy::hold(const std::string &path)
{
	std::lock_guard<std::mutex> lock(mutex_);
	hold_path_ = path;
}

void LostAnswerProxy::set_faults(const RelayFaults &faults)
{
	std::lock_guard<std::mutex> lock(mutex_);
	faults_ = faults;
	// Restarts the sequence of draws, so it depends on the seed and not on earlier requests.
	random_.seed(faults.seed);
}

bool LostAnswerProxy::release(long timeout_ms)
{
	std::string request;
	{
		std::lock_guard<std::mutex> lock(mutex_);
		// Taking the request out under the lock means it is sent at most once, and the network
		// work runs without the lock.
		request.swap(held_);
	}
	if (request.empty())
		return false;
	int upstream = connect_to(upstream_port_);
	if (upstream < 0)
		return true;
	if (send_all(upstream, request.data(), request.size())) {
		// Waits for the answer to begin, which shows that the upstream acted on the request; the
		// answer itself is dropped.
		pollfd p{upstream, POLLIN, 0};
		poll(&p, 1, static_cast<int>(timeout_ms));
	}
	close(upstream);
	return true;
}

void LostAnswerProxy::accept_connections()
{
	while (!stop_) {
		connections_.remove_if([](Connection &c) {
			if (c.done)
				c.thread.join();
			return c.done.load();
		});
		pollfd p{listener_, POLLIN, 0};
		if (poll(&p, 1, poll_ms) <= 0)
			continue;
		int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
		if (client < 0)
			continue;
		Connection &c = connections_.emplace_back();
		// The thread keeps a reference to its Connection, so the container must not move elements
		// while it grows.
		c.thread = std::thread([this, client, &c] {
			relay(client);
			close(client);
			c.done = true;
		});
	}
	for (Connection &c : connections_)
		c.thread.join();
}

bool LostAnswerProxy::matches(const std::string &armed, const std::string &path)
{
	// "write" stands for the three etcd paths that can change data. An empty string matches
	// nothing, which is how a used path is disarmed.
	if (armed == "write")
		return path == "/v3/kv/put" || path == "/v3/kv/deleterange" || path == "/v3/kv/txn";
	return !armed.empty() && path == armed;
}

LostAnswerProxy::Fault LostAnswerProxy::fault_for(const std::string &request, int &delay_ms)
{
	std::lock_guard<std::mutex> lock(mutex_);
	std::string path = path_of(request);
	// Armed and held paths come before the random faults and are cleared on use, so each hits one
	// request.
	if (matches(armed_path_, path)) {
		armed_path_.clear();
		return Fault::lose_answer;
	}
	if (matches(hold_path_, path)) {
		hold_path_.clear();
		held_ = request;
		return Fault::hold;
	}
	int draw = static_cast<int>(random_() % 100);
	delay_ms = faults_.most_delay_ms > 0 ? static_cast<int>(random_() % faults_.most_delay_ms) : 0;
	const std::pair<int, Fault> shares[] = {{faults_.cut, Fault::cut}, {faults_.lose_answer, Fault::lose_answer},
		{faults_.swallow_answer, Fault::swallow_answer}, {faults_.delay_request, Fault::delay_request},
		{faults_.delay_answer, Fault::delay_answer}};
	// The shares are percentages laid end to end. With cut 10 and lose_answer 20, a draw of 25
	// passes cut, becomes 15 and falls in lose_answer.
	for (const auto &[share, fault] : shares) {
		if (draw < share)
			return fault;
		draw -= share;
	}
	return Fault::none;
}

// Relays one client connection, request by request, until either side
// closes it or a fault ends it.
void LostAnswerProxy::relay(int client)
{
	int upstream = connect_to(upstream_port_);
	if (upstream < 0)
		return;
	Fault fault = Fault::none;
	int delay_ms = 0;
	std::string request;
	char buffer[65536];
	while (!stop_) {
		pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
		if (poll(p, 2, poll_ms) <= 0)
			continue;
		if (p[0].revents != 0) {
			ssize_t n = recv(client, buffer, sizeof buffer, 0);
			if (n <= 0)
				break;
			request.append(buffer, static_cast<size_t>(n));
			size_t size = request_size(request);
			// Reads on until the request is complete, because the fault is decided per request and
			// a held one must be sent whole later.
			while (size == 0 || request.size() < size) {
				if (!readable(client, stop_) || (n = recv(client, buffer, sizeof buffer, 0)) <= 0)
					goto done;
				request.append(buffer, static_cast<size_t>(n));
				size = request_size(request);
			}
			fault = fault_for(request, delay_ms);
			if (fault != Fault::none)
				faulted_++;
			// Ends the connection before anything is forwarded, so the upstream does not see this
			// request.
			if (fault == Fault::cut)
				break;
			if (fault == Fault::delay_request)
				sleep_unless_stopped(delay_ms, stop_);
			if (fault != Fault::hold && !send_all(upstream, request.data(), request.size()))
				break;
			request.clear();
		}
		if (p[1].revents != 0) {
			ssize_t n = recv(upstream, buffer, sizeof buffer, 0);
			if (n <= 0)
				break;
			// The upstream has begun to answer, so the client loses its connection although the
			// request was handled.
			if (fault == Fault::lose_answer) {
				lost_++;
				break;
			}
			// The fault stays set, so later parts of the answer are dropped too, while the
			// client's connection stays open.
			if (fault == Fault::swallow_answer) {
				lost_++;
				continue;
			}
			if (fault == Fault::delay_answer)
				sleep_unless_stopped(delay_ms, stop_);
			// Later parts of the same answer pass without a further delay.
			fault = Fault::none;
			if (!send_all(client, buffer, static_cast<size_t>(n)))
				break;
		}
	}
done:
	// Closes the upstream side alone; the thread that called relay() closes the client.
	close(upstream);
}
