// SPDX-License-Identifier: MIT
#include "peak_rss.h"

#include <sys/resource.h>

long peak_rss_kib() noexcept
{
	struct rusage usage {};
	getrusage(RUSAGE_SELF, &usage);
	// Linux gives ru_maxrss in KiB, so nothing is converted.
	return usage.ru_maxrss;
}
