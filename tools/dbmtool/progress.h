// A line on standard error that tells how far a long command has come.
// It is drawn only when standard error is a terminal that the command's
// own output does not go to; otherwise nothing is written.
#pragma once

#include <chrono>
#include <cstdint>

class Progress {
public:
	// doing and done name the work: "loading", "loaded".  total_bytes is
	// the size of the input, or 0 when it is not known.
	Progress(const char *doing, const char *done, uint64_t total_bytes, bool writes_stdout);

	void update(uint64_t records, uint64_t bytes);
	void finish(uint64_t records);

private:
	void draw(uint64_t records, uint64_t bytes);

	const char *doing_;
	const char *done_;
	uint64_t total_bytes_;
	bool shown_;
	std::chrono::steady_clock::time_point start_;
	std::chrono::steady_clock::time_point next_draw_;
};
