// SPDX-License-Identifier: MIT
// db_salvage for the file engine (file_salvage.cpp).
#pragma once

#include <ndbm/db.h>

int file_salvage(
	const char *path, db_salvage_record_fn record, void *context, struct db_salvage_report *report) noexcept;
