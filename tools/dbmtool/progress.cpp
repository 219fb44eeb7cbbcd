// SPDX-License-Identifier: MIT
// The progress line and stop requests (see progress.h).
#include "progress.h"

#include <cinttypes>
#include <cstdio>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto redraw_interval = std::chrono::milliseconds(100);
// Records can pass far faster than a line needs redrawing, so the clock is read only at each
// multiple of 1024.
constexpr uint64_t records_between_clock_reads = 1024;

const char erase_line[] = "\r\033[K";

// Failure is ignored, as a lost progress line must not stop the command; a length of 0 or less
// covers a failed snprintf.
void write_stderr(const char *text, int length)
{
	if (length <= 0)
		return;
	ssize_t ignored = write(STDERR_FILENO, text, static_cast<size_t>(length));
	(void)ignored;
}

}  // namespace

// next_draw_ is computed from start_, which must therefore stay declared before it. Work that ends
// within 100 ms shows only its last line.
Progress::Progress(const char *doing, const char *done, uint64_t total_bytes, bool output_on_terminal, bool quiet)
    : doing_(doing), done_(done), total_bytes_(total_bytes),
      shown_(!quiet && !output_on_terminal && isatty(STDERR_FILENO)), start_(Clock::now()),
      next_draw_(start_ + redraw_interval)
{}

Progress::~Progress()
{
	if (drawn_)
		write_stderr(erase_line, sizeof erase_line - 1);
}

// Callers pass a count that grows by one; larger steps could miss the multiples that let a draw
// happen.
void Progress::update(uint64_t records, uint64_t bytes)
{
	if (!shown_ || records % records_between_clock_reads != 0)
		return;
	Clock::time_point now = Clock::now();
	if (now < next_draw_)
		return;
	next_draw_ = now + redraw_interval;
	draw(records, bytes);
}

void Progress::draw(uint64_t records, uint64_t bytes)
{
	char line[128];
	int length;
	// Input that grew past total_bytes_ loses its percentage rather than showing more than 100; 50
	// bytes of 200 show 25%.
	if (total_bytes_ > 0 && bytes <= total_bytes_)
		length = std::snprintf(line, sizeof line, "%sdbmtool: %s %" PRIu64 " records, %d%%", erase_line, doing_,
			records, static_cast<int>(bytes * 100 / total_bytes_));
	else
		length = std::snprintf(
			line, sizeof line, "%sdbmtool: %s %" PRIu64 " records", erase_line, doing_, records);
	write_stderr(line, length);
	drawn_ = true;
}

void Progress::finish(uint64_t records)
{
	if (!shown_)
		return;
	std::chrono::duration<double> elapsed = Clock::now() - start_;
	char line[128];
	int length = std::snprintf(line, sizeof line, "%sdbmtool: %s %" PRIu64 " records in %.2f s\n", erase_line,
		done_, records, elapsed.count());
	write_stderr(line, length);
	// The finished line is to stay, so the destructor must not erase it.
	drawn_ = false;
}

namespace {

const int signals[] = {SIGINT, SIGTERM, SIGHUP};
// The handler does nothing but set this flag, which is all that is sure to be allowed in one.
// Nothing clears it, so a stop stays known after the object is gone.
volatile std::sig_atomic_t stop_came = 0;

void note_stop(int)
{
	stop_came = 1;
}

}  // namespace

// Without SA_RESTART a read that waits for input ends when a signal comes.
StopRequest::StopRequest()
{
	struct sigaction action = {};
	action.sa_handler = note_stop;
	sigemptyset(&action.sa_mask);
	for (int i = 0; i < 3; ++i)
		sigaction(signals[i], &action, &previous_[i]);
}

StopRequest::~StopRequest()
{
	for (int i = 0; i < 3; ++i)
		sigaction(signals[i], &previous_[i], nullptr);
}

bool StopRequest::came()
{
	return stop_came != 0;
}
