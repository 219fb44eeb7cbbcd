// SPDX-License-Identifier: MIT
// The file engine's calls (file_calls.cpp): the slots every handle is
// given, and the engine the engine table names (file_engine.h).
#pragma once

#include <ndbm/db.h>

// The slots of a file handle, which db_file_open copies into it with
// fill_handle; internal is left for it to set.
extern const DB file_slots;
