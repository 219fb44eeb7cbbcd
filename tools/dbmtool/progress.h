// SPDX-License-Identifier: MIT
// How a long command shows how far it has come, and how a command that
// must undo its work, rather than die in the middle of it, learns that
// it is asked to stop.
//
// Progress is a line on standard error that tells how far the command
// has come, and a last one that tells what it did.  They are drawn only
// when standard error is a terminal that the command's own output does
// not go to, and the command was not asked to be quiet; otherwise nothing
// is written.  A command that fails before it finishes erases the line,
// so that its error stands on a line of its own.
//
// StopRequest turns SIGINT, SIGTERM and SIGHUP into a request to stop,
// for as long as an object lives; the command asks whether one came.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
class Progress {
public:
	// doing and done name the work: "loading", "loaded".  total_bytes is
	// the size of the input, or 0 when it is not known.
	Progress(const char *doing, const char *done, uint64_t total_bytes, bool output_on_terminal, bool quiet);
	~Progress();
	Progress(const Progress &) = delete;
	Progress &operator=(const Progress &) = delete;

	void update(uint64_t records, uint64_t bytes);
	void finish(uint64_t records);

private:
	void draw(uint64_t records, uint64_t bytes);

	const char *doing_;
	const char *done_;
	uint64_t total_bytes_;
	bool shown_;
	bool drawn_ = false;  // a progress line stands on the terminal
	std::chrono::steady_clock::time_point start_;
	std::chrono::steady_clock::time_point next_draw_;
};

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
