// SPDX-License-Identifier: MIT
#pragma once

// The most memory the process has held resident so far, in KiB.
long peak_rss_kib() noexcept;
