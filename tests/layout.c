/* SPDX-License-Identifier: MIT */
/* The layout of the shared types as a C compiler sees it. */
#include <ndbm.h>

#include <stddef.h>

const size_t ndbm_c_layout[] = {
	sizeof(datum),
	offsetof(datum, dptr),
	offsetof(datum, dsize),
	sizeof(DBT),
	offsetof(DBT, data),
	offsetof(DBT, size),
	sizeof(DBTYPE),
	sizeof(DB),
	offsetof(DB, type),
	offsetof(DB, close),
	offsetof(DB, del),
	offsetof(DB, get),
	offsetof(DB, put),
	offsetof(DB, seq),
	offsetof(DB, sync),
	offsetof(DB, internal),
	offsetof(DB, fd),
};
