// SPDX-License-Identifier: MIT
// The engine that keeps a handle's records in a database file.
#pragma once

#include <ndbm/db.h>

extern const db_engine file_engine;
