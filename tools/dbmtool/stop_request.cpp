// SPDX-License-Identifier: MIT
#include "stop_request.h"

namespace {

const int signals[] = {SIGINT, SIGTERM, SIGHUP};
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
