// SPDX-License-Identifier: MIT
// A handle whose slots answer at once with a fixed record, so that a call
// through the adapter costs the adapter and one indirect call.
#pragma once

#include <ndbm/db.h>

DB *trivial_handle() noexcept;
