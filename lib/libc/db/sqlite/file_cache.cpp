// SPDX-License-Identifier: MIT
// The page cache of a handle's connection, as file_cache.h sets it.
#include "file_cache.h"

#include <algorithm>
#include <cstdio>

namespace {

int set_page_cache(FileDb &f, int kib) noexcept
{
	char pragma[48];
	std::snprintf(pragma, sizeof pragma, "PRAGMA cache_size=-%d", kib);
	int rc = exec(f.conn.get(), pragma);
	if (rc == SQLITE_OK)
		f.page_cache_kib = kib;
	return rc;
}

}  // namespace

int set_first_page_cache(FileDb &f) noexcept
{
	return set_page_cache(f, file_tuning::page_cache_kib);
}

// The pages SQLite has written to the log since the last look, to make
// room in a full cache in the middle of a transaction.
int pages_spilled(FileDb &f) noexcept
{
	int spilled = 0, highest = 0;
	if (sqlite3_db_status(f.conn.get(), SQLITE_DBSTATUS_CACHE_SPILL, &spilled, &highest, 1) != SQLITE_OK)
		return 0;
	return spilled;
}

void fit_page_cache_to_group(FileDb &f) noexcept
{
	if (!f.group.open() || f.page_cache_kib >= file_tuning::group_page_cache_kib)
		return;
	f.group_spilled_pages += pages_spilled(f);
	if (f.group_spilled_pages < file_tuning::group_spill_pages)
		return;
	f.group_spilled_pages = 0;
	set_page_cache(f, std::min(f.page_cache_kib * 2, file_tuning::group_page_cache_kib));
}

void end_group_page_cache(FileDb &f) noexcept
{
	pages_spilled(f);
	f.group_spilled_pages = 0;
	if (f.page_cache_kib != file_tuning::page_cache_kib)
		set_page_cache(f, file_tuning::page_cache_kib);
}
