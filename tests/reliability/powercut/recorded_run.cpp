// SPDX-License-Identifier: MIT
#include "recorded_run.h"

#include <cerrno>
#include <cstring>
#include <link.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

// Runs one workload in a forked child with the interposer preloaded and turns the bytes it logs
// into a Run. record_run drains the child's pipe to its end, waits for the exit status, and only
// after a clean exit lets parse_log cut the log into ops and calls. Problems are reported in the
// run's failure text, not thrown. The ops are views into the run's log, so that string must stay
// unchanged once parsed.
extern char **environ;

namespace powercut {

namespace {

std::string read_text(const std::string &path)
{
	std::ifstream in(path);
	std::stringstream text;
	text << in.rdbuf();
	return text.str();
}

// The AddressSanitizer runtime this process loaded as a shared object,
// or "": it must come first of all the objects a sanitized workload loads,
// before the interposer.
std::string sanitizer_runtime()
{
	std::string found;
	dl_iterate_phdr(
		[](dl_phdr_info *info, size_t, void *out) {
			// A name without a slash is compared whole: rfind gives npos, and npos + 1 wraps to 0.
			std::string_view name = info->dlpi_name != nullptr ? info->dlpi_name : "";
			std::string_view base = name.substr(name.rfind('/') + 1);
			if (base.starts_with("libasan.so") || base.starts_with("libclang_rt.asan")) {
				*static_cast<std::string *>(out) = name;
				return 1;
			}
			return 0;
		},
		&found);
	return found;
}

// The child's side: the environment that loads the interposer, then the
// workload.
[[noreturn]] void exec_workload(const Programs &programs, const std::string &workload, uint64_t seed,
	const std::string &disk, const std::string &prefix, int log_fd, const std::string &errors)
{
	// Inherited settings of the same names are dropped first, so that the child sees just the ones
	// added below.
	std::vector<std::string> env;
	for (char **e = environ; *e != nullptr; e++)
		if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0 && std::strncmp(*e, "NDBM_POWERCUT_", 14) != 0)
			env.emplace_back(*e);
	std::string runtime = sanitizer_runtime();
	env.push_back("LD_PRELOAD=" + (runtime.empty() ? "" : runtime + ":") + programs.interposer);
	env.push_back(std::string(env_log_fd) + "=" + std::to_string(log_fd));
	env.push_back(std::string(env_dir) + "=" + disk);
	// The pointers are taken once env has its last entry: a later push_back could move the strings
	// and leave them dangling.
	std::vector<char *> envp;
	for (std::string &e : env)
		envp.push_back(e.data());
	envp.push_back(nullptr);
	std::string seed_text = std::to_string(seed), file = prefix + disk + "/db";
	char *argv[] = {const_cast<char *>(programs.workload.c_str()), const_cast<char *>(workload.c_str()),
		seed_text.data(), file.data(), nullptr};
	int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	if (err >= 0)
		dup2(err, STDERR_FILENO);
	execve(argv[0], argv, envp.data());
	// _exit skips the exit handlers and buffered output that fork copied from the parent.
	_exit(127);
}

}  // namespace

std::unique_ptr<Run> record_run(const Programs &programs, const std::string &workload, uint64_t seed,
	const std::string &disk, const std::string &scratch, const std::string &prefix)
{
	auto run = std::make_unique<Run>();
	int fds[2];
	if (pipe(fds) != 0) {
		run->failure = "pipe failed";
		return run;
	}
	std::string errors = scratch + "/workload.stderr";
	// If fork fails, the parent still closes its write end below, so the read loop meets the end
	// of the pipe at once and the test of pid reports it.
	pid_t pid = fork();
	if (pid == 0) {
		::close(fds[0]);
		exec_workload(programs, workload, seed, disk, prefix, fds[1], errors);
	}
	::close(fds[1]);
	char buffer[1 << 16];
	// The log is drained before waitpid: a child blocked on a full pipe would never exit.
	for (;;) {
		ssize_t n = read(fds[0], buffer, sizeof buffer);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		run->log.append(buffer, static_cast<size_t>(n));
	}
	::close(fds[0]);
	int status = 0;
	if (pid < 0 || waitpid(pid, &status, 0) != pid) {
		run->failure = "the workload did not start";
		return run;
	}
	// The message carries the raw wait status, so on Linux an exit code of 1 shows as 256.
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
		run->failure = "the workload failed (status " + std::to_string(status) + "): " + read_text(errors);
		return run;
	}
	parse_log(*run);
	return run;
}

void parse_log(Run &run)
{
	std::string_view rest = run.log;
	while (!rest.empty()) {
		LogHead head;
		if (rest.size() < sizeof head) {
			run.failure = "the log ends inside a record";
			return;
		}
		// Copied out, since a record after a path of odd length may start at an unaligned address.
		std::memcpy(&head, rest.data(), sizeof head);
		rest.remove_prefix(sizeof head);
		uint64_t size = uint64_t{head.path_size} + head.path2_size + head.data_size;
		if (rest.size() < size) {
			run.failure = "the log ends inside a record";
			return;
		}
		Op op{head.kind, head.inode, head.value, rest.substr(0, head.path_size),
			rest.substr(head.path_size, head.path2_size),
			rest.substr(uint64_t{head.path_size} + head.path2_size, head.data_size)};
		rest.remove_prefix(size);
		if (op.kind == LogKind::unsupported && run.failure.empty())
			run.failure = "the run did what cannot be replayed: " + std::string(op.data);
		if (op.kind == LogKind::call_begin) {
			// Calls are numbered from 0 in the order they begin: after two of them the next mark
			// must carry 2.
			if (op.value != run.calls.size()) {
				run.failure = "call " + std::to_string(op.value) + " out of order";
				return;
			}
			// The mark itself is pushed below, at this index. A done of 0 means not returned yet,
			// which no real call_done can have, as its call_begin comes before it.
			run.calls.push_back({{}, run.ops.size(), 0});
		}
		if (op.kind == LogKind::call_done) {
			if (op.value + 1 != run.calls.size()) {
				run.failure = "call " + std::to_string(op.value) + " returned before it began";
				return;
			}
			run.calls.back().record = decode(op.data);
			run.calls.back().done = run.ops.size();
		}
		run.ops.push_back(op);
	}
	if (!run.calls.empty() && run.calls.back().done == 0)
		run.failure = "the last call did not return";
}

}  // namespace powercut
