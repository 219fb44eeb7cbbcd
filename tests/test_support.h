// SPDX-License-Identifier: MIT
// What the tests on real files share: a temporary directory, datum
// helpers, whole files and child processes.
#pragma once

#include "support/dbm_handle.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"

#include <functional>
#include <sys/wait.h>
#include <unistd.h>

// Runs body in a child process and returns its exit status, or -1 when
// the child did not exit normally.
inline int in_child(const std::function<int()> &body)
{
	pid_t pid = fork();
	if (pid == 0) {
		int status = 1;
		try {
			status = body();
		} catch (...) {
		}
		_exit(status);
	}
	int status = 0;
	if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

// Runs body in a child process without the power to override file
// permissions: as the user nobody when the tests run as root.
inline int in_unprivileged_child(const std::function<int()> &body)
{
	return in_child([&] {
		if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
			return 99;
		return body();
	});
}
