// The engines that serve handles: the built-in one for paths, the
// built-in and registered ones for names "scheme://...".
#pragma once

#include <ndbm/db.h>

// The engine for name: the path engine for a plain path, the one
// registered for its scheme, or null with errno EPROTONOSUPPORT for an
// unknown scheme.
const db_engine *engine_for_name(const char *name) noexcept;

// The engine whose close slot the handle has, or null for a handle no
// engine opened.
const db_engine *engine_of_handle(const DB *db) noexcept;

// The state a handle of engine points to.
inline db_state *state_of_handle(const DB *db) noexcept
{
	return static_cast<db_state *>(db->internal);
}
