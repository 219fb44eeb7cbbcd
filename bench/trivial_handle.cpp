// SPDX-License-Identifier: MIT
#include "trivial_handle.h"

namespace {

// Fills in a DB whose slots keep no records: get and seq point the caller at this one shared
// array, all 16 bytes with its zero padding.
char record_bytes[16] = "fixed record";

int trivial_close(DB *) noexcept
{
	return 0;
}

int trivial_del(const DB *, const DBT *, unsigned int) noexcept
{
	return 0;
}

int trivial_get(const DB *, const DBT *, DBT *data, unsigned int) noexcept
{
	*data = DBT{record_bytes, sizeof record_bytes};
	return 0;
}

int trivial_put(const DB *, DBT *, const DBT *, unsigned int) noexcept
{
	return 0;
}

// Never returns 1, so a walk has no end of its own and the caller must bound it.
int trivial_seq(const DB *, DBT *key, DBT *data, unsigned int) noexcept
{
	*key = DBT{record_bytes, sizeof record_bytes};
	*data = DBT{record_bytes, sizeof record_bytes};
	return 0;
}

int trivial_sync(const DB *, unsigned int) noexcept
{
	return 0;
}

int trivial_fd(const DB *) noexcept
{
	return -1;
}

// internal is null, so no db_state stands behind this handle.
DB handle{
	DB_BTREE, trivial_close, trivial_del, trivial_get, trivial_put, trivial_seq, trivial_sync, nullptr, trivial_fd};

}  // namespace

// Returns the same static object each time; closing it frees nothing.
DB *trivial_handle() noexcept
{
	return &handle;
}
