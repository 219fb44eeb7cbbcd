// SPDX-License-Identifier: MIT
#include "bounded_child.h"

#include "../support/file_bytes.h"

#include <csignal>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

// Runs a check in a forked child and turns its report, or the way the child ended, into one
// string. The report travels through a pipe, and exceptions become report text. The parent reads
// to end of file, reaps the child, then looks for a signal before the exit status.
std::string in_bounded_child(const std::function<std::string()> &check, unsigned seconds)
{
	int fds[2];
	if (pipe(fds) != 0)
		return "pipe failed";
	pid_t pid = fork();
	if (pid < 0)
		return "fork failed";
	if (pid == 0) {
		close(fds[0]);
		alarm(seconds);
		std::string report;
		try {
			report = check();
		} catch (const std::exception &e) {
			report = std::string("exception: ") + e.what();
		} catch (...) {
			report = "an exception";
		}
		size_t done = 0;
		// write may accept only part of a long report, so the rest is sent from done onwards.
		while (done < report.size()) {
			ssize_t n = write(fds[1], report.data() + done, report.size() - done);
			if (n <= 0)
				break;
			done += static_cast<size_t>(n);
		}
		_exit(0);
	}
	close(fds[1]);
	// Reading comes before waitpid: a report larger than the pipe's capacity would otherwise block
	// the child in write while the parent waited for it.
	std::string report = read_until_closed(fds[0]);
	close(fds[0]);
	int status = 0;
	if (waitpid(pid, &status, 0) != pid)
		return "waitpid failed";
	if (WIFSIGNALED(status)) {
		int sig = WTERMSIG(status);
		return (sig == SIGALRM ? std::string("hung: still running after ") + std::to_string(seconds) + " s"
				       : std::string("killed by signal ") + strsignal(sig)) +
			(report.empty() ? "" : " after " + report);
	}
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
		return "exited with status " + std::to_string(WEXITSTATUS(status)) +
			(report.empty() ? "" : ": " + report);
	return report;
}
