// SPDX-License-Identifier: MIT
// How a run of dbmtool ends when it cannot do what it was asked.
#pragma once

#include <string>

enum ExitStatus : int {
	exit_ok = 0,
	exit_no = 1,  // a key is missing, put --insert found it stored, or check found damage
	exit_usage = 2,
	exit_failure = 3,
};

// Stops the command; main reports "dbmtool: NAME: REASON" and exits with
// the status.  NAME is the file or stream the failure is about.
struct Failure {
	int status;
	std::string name;
	std::string reason;
	int err = 0;  // the errno behind it, if one is
};

// The command line asks for something dbmtool does not do.
struct UsageError {
	std::string reason;
};

[[noreturn]] void fail(int status, const std::string &name, const std::string &reason);
[[noreturn]] void fail_errno(const std::string &name, int err);
[[noreturn]] void fail_usage(const std::string &reason);

void report(const Failure &failure);
void report(const UsageError &error);
