// SPDX-License-Identifier: MIT
#include "etcd_cluster.h"

#include <curl/curl.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// execv does no PATH search, so etcd has to be at exactly this path; it is passed as argv[0] too.
const char etcd_program[] = "/usr/bin/etcd";

// count ports the kernel has just handed out for 127.0.0.1, and closed
// again: all bound at once, so no two are the same.
std::vector<int> free_ports(size_t count)
{
	std::vector<int> fds, ports;
	auto close_all = [&] {
		for (int fd : fds)
			close(fd);
	};
	for (size_t i = 0; i < count; i++) {
		int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		if (fd >= 0)
			fds.push_back(fd);
		sockaddr_in addr{};
		addr.sin_family = AF_INET;
		addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t length = sizeof addr;
		// The port in addr is zero, which lets the kernel choose one; getsockname then writes the
		// choice back into addr. A socket that fails here is already in fds, so close_all closes
		// it too.
		if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
			getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &length) != 0) {
			close_all();
			throw std::runtime_error("no free port");
		}
		ports.push_back(ntohs(addr.sin_port));
	}
	close_all();
	return ports;
}

// What gather keeps between libcurl's calls for one transfer. done is borrowed, so the function it
// points to must outlive the transfer.
struct Gathering {
	std::string text;
	const std::function<bool(const std::string &)> *done;  // null: the whole answer
};

// libcurl may call this with any piece of the answer, so done is shown all the text so far.
// Returning 0 for a non-empty piece makes libcurl abort the transfer; the text that satisfied done
// is kept, but post_to then returns false.
size_t gather(char *bytes, size_t size, size_t count, void *out)
{
	Gathering *g = static_cast<Gathering *>(out);
	g->text.append(bytes, size * count);
	return g->done != nullptr && (*g->done)(g->text) ? 0 : size * count;
}

// Posts body to url and gathers the answer until done, when given, says
// it is enough.  Returns whether the whole answer came with status 200.
bool post_to(const EtcdOptions &options, const std::string &url, const std::string &body, long timeout_ms, Gathering &g)
{
	CURL *curl = curl_easy_init();
	if (curl == nullptr)
		return false;
	if (!options.ca.empty()) {
		curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca.c_str());
		curl_easy_setopt(curl, CURLOPT_SSLCERT, options.cert.c_str());
		curl_easy_setopt(curl, CURLOPT_SSLKEY, options.key.c_str());
	}
	curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
	// libcurl does not copy the body and takes its length up to the first NUL, so body must live
	// until the transfer ends and hold no NUL byte.
	curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
	curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
	curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
	curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, gather);
	curl_easy_setopt(curl, CURLOPT_WRITEDATA, &g);
	long status = 0;
	bool whole = curl_easy_perform(curl) == CURLE_OK &&
		curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
	curl_easy_cleanup(curl);
	return whole;
}

// The decimal string field name of a status answer, or "".
std::string field(const std::string &json, const std::string &name)
{
	std::string start = "\"" + name + "\":\"";
	size_t at = json.find(start);
	if (at == std::string::npos)
		return "";
	at += start.size();
	return json.substr(at, json.find('"', at) - at);
}

std::string tail_of(const std::string &path, size_t bytes)
{
	std::ifstream in(path);
	std::stringstream all;
	all << in.rdbuf();
	std::string text = all.str();
	return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

}  // namespace

EtcdCluster::EtcdCluster(size_t size) : EtcdCluster(EtcdOptions{size, {}, "", "", ""}) {}

EtcdCluster::EtcdCluster(EtcdOptions options) : options_(std::move(options))
{
	curl_global_init(CURL_GLOBAL_DEFAULT);
	// A port found free may be taken by another process before a member
	// binds it: such a start is tried again on other ports.
	constexpr int tries = 3;
	for (int attempt = 1;; attempt++) {
		members_.clear();
		std::vector<int> ports = free_ports(2 * options_.size);
		for (size_t i = 0; i < options_.size; i++) {
			Member m;
			m.name = "m" + std::to_string(i);
			// The attempt number gives a retry an empty data directory and a new log, so an
			// address clash logged by an earlier attempt is not taken for a new one.
			m.data_dir = dir_ / (m.name + "-" + std::to_string(attempt));
			m.log = dir_ / (m.name + "-" + std::to_string(attempt) + ".log");
			m.client_port = ports[2 * i];
			m.peer_port = ports[2 * i + 1];
			members_.push_back(m);
		}
		// Spawning waits until members_ is complete, because each command line names the peer
		// addresses of them all.
		for (Member &m : members_)
			spawn(m, true);
		try {
			wait_healthy();
			return;
		} catch (...) {
			// The destructor does not run when a constructor throws, so the members are killed
			// here, before a retry or the rethrow.
			for (size_t i = 0; i < members_.size(); i++)
				kill(i);
			if (attempt == tries || log_tail().find("address already in use") == std::string::npos)
				throw;
		}
	}
}

EtcdCluster::~EtcdCluster()
{
	for (size_t i = 0; i < members_.size(); i++) {
		signal(i, SIGCONT);
		kill(i);
	}
}

std::string EtcdCluster::initial_cluster() const
{
	std::string out;
	for (const Member &m : members_)
		out += (out.empty() ? "" : ",") + m.name + "=http://127.0.0.1:" + std::to_string(m.peer_port);
	return out;
}

// Returns once the child is forked, not when it serves: a failed exec shows only as exit status
// 127 and as wait_healthy running out of time.
void EtcdCluster::spawn(Member &m, bool first_start)
{
	std::string client = (options_.ca.empty() ? "http://" : "https://") + std::string("127.0.0.1:") +
		std::to_string(m.client_port);
	std::string peer = "http://127.0.0.1:" + std::to_string(m.peer_port);
	std::vector<std::string> args = {etcd_program, "--name", m.name, "--data-dir", m.data_dir,
		"--listen-client-urls", client, "--advertise-client-urls", client, "--listen-peer-urls", peer,
		"--initial-advertise-peer-urls", peer, "--initial-cluster", initial_cluster(),
		"--initial-cluster-token", "ndbm-test", "--initial-cluster-state", first_start ? "new" : "existing",
		"--heartbeat-interval", "50", "--election-timeout", "500", "--logger", "zap", "--log-outputs", "stderr",
		"--log-level", "warn"};
	args.insert(args.end(), options_.args.begin(), options_.args.end());
	// Everything the child needs is made before the fork: a test may have
	// threads, and the child of such a process calls only what is safe
	// after fork (no allocation) until it executes etcd.
	std::vector<char *> argv;
	// argv points into the strings of args, which must stay unchanged from here to the exec.
	for (std::string &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	pid_t pid = fork();
	if (pid < 0)
		throw std::runtime_error("fork failed");
	if (pid == 0) {
		// Appending keeps the earlier output when a killed member is started again on the same
		// log.
		int log = open(m.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
		int none = open("/dev/null", O_RDONLY | O_CLOEXEC);
		if (log >= 0) {
			dup2(log, STDOUT_FILENO);
			dup2(log, STDERR_FILENO);
		}
		if (none >= 0)
			dup2(none, STDIN_FILENO);
		execv(etcd_program, argv.data());
		// _exit skips the exit handlers and stdio buffers copied from the parent, which exit would
		// run and flush a second time.
		_exit(127);
	}
	m.pid = pid;
}

std::string EtcdCluster::client_url(size_t i) const
{
	return (options_.ca.empty() ? "http://" : "https://") + std::string("127.0.0.1:") +
		std::to_string(members_[i].client_port);
}

// An empty result stands for any failure: no connection, a timeout or a status other than 200.
std::string EtcdCluster::post(size_t i, const std::string &path, const std::string &body, long timeout_ms) const
{
	Gathering g{"", nullptr};
	return post_to(options_, client_url(i) + path, body, timeout_ms, g) ? g.text : "";
}

std::string EtcdCluster::stream(size_t i, const std::string &path, const std::string &body,
	const std::function<bool(const std::string &)> &done, long timeout_ms) const
{
	Gathering g{"", &done};
	// The result is ignored because a stop asked for by done counts as a failed transfer. After a
	// timeout the text is whatever had arrived, so callers must check it.
	post_to(options_, client_url(i) + path, body, timeout_ms, g);
	return g.text;
}

std::string EtcdCluster::name(const std::string &prefix) const
{
	std::vector<size_t> all;
	for (size_t i = 0; i < members_.size(); i++)
		all.push_back(i);
	return name(prefix, all);
}

std::string EtcdCluster::name(const std::string &prefix, const std::vector<size_t> &members) const
{
	std::string out = "etcd://";
	for (size_t i : members)
		out += (out.size() > 7 ? "," : "") + std::string("127.0.0.1:") +
			std::to_string(members_[i].client_port);
	return out + "/" + prefix;
}

void EtcdCluster::signal(size_t i, int sig)
{
	// A killed member has pid -1, and ::kill with -1 would signal every process this user may
	// signal.
	if (members_[i].pid > 0)
		::kill(members_[i].pid, sig);
}

void EtcdCluster::kill(size_t i)
{
	Member &m = members_[i];
	if (m.pid <= 0)
		return;
	::kill(m.pid, SIGKILL);
	// Waiting reaps the child, so on return its ports are free for a restart; the Member keeps its
	// ports and data directory for that.
	waitpid(m.pid, nullptr, 0);
	m.pid = -1;
}

void EtcdCluster::start(size_t i)
{
	start(std::vector<size_t>{i});
}

void EtcdCluster::start(const std::vector<size_t> &members)
{
	// All are spawned before the wait, since a member may need the others for a quorum: with three
	// of three down, one started alone could not serve.
	for (size_t i : members)
		if (members_[i].pid <= 0)
			spawn(members_[i], false);
	wait_healthy();
}

// Matches the leader id one running member reports against the member_id of each running member.
// An id of a killed leader matches none, so the search goes on. Returns members_.size() when no
// leader is found in time; at least one full round is made.
size_t EtcdCluster::leader(std::chrono::milliseconds timeout) const
{
	Clock::time_point end = Clock::now() + timeout;
	do {
		for (size_t i = 0; i < members_.size(); i++) {
			if (members_[i].pid <= 0)
				continue;
			std::string status = post(i, "/v3/maintenance/status", "{}", 500);
			std::string leader = field(status, "leader");
			if (leader.empty() || leader == "0")
				continue;
			for (size_t j = 0; j < members_.size(); j++) {
				if (members_[j].pid <= 0)
					continue;
				std::string other = post(j, "/v3/maintenance/status", "{}", 500);
				if (field(other, "member_id") == leader)
					return j;
			}
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	} while (Clock::now() < end);
	return members_.size();
}

void EtcdCluster::wait_healthy(std::chrono::milliseconds timeout) const
{
	Clock::time_point end = Clock::now() + timeout;
	for (size_t i = 0; i < members_.size(); i++) {
		if (members_[i].pid <= 0)
			continue;
		// A range read is linearizable by default and needs a quorum, so an answer shows a working
		// cluster and not just an open port. The deadline is shared by all members but checked
		// only after a failed try.
		while (post(i, "/v3/kv/range", "{\"key\":\"AA==\"}", 1000).empty()) {
			if (Clock::now() >= end)
				throw std::runtime_error("etcd member " + members_[i].name +
					" did not serve in time; its log ends:\n" + log_tail());
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
		}
	}
}

std::string EtcdCluster::log_tail() const
{
	std::string out;
	for (const Member &m : members_)
		out += "--- " + m.name + "\n" + tail_of(m.log, 1500) + "\n";
	return out;
}

std::string unique_prefix(const std::string &base)
{
	// The pid keeps concurrent test processes apart and the counter the calls within one: base "t"
	// in process 4711 gives t-4711-0, then t-4711-1.
	static std::atomic<int> serial{0};
	return base + "-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
}
