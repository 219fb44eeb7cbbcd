// SPDX-License-Identifier: MIT
// Turns SIGINT, SIGTERM and SIGHUP into a request to stop, for as long as
// an object lives: a command that must undo its work, rather than die in
// the middle of it, asks whether one has come.
#pragma once

#include <csignal>

class StopRequest {
public:
	StopRequest();
	~StopRequest();
	StopRequest(const StopRequest &) = delete;
	StopRequest &operator=(const StopRequest &) = delete;

	static bool came();

private:
	struct sigaction previous_[3];
};
