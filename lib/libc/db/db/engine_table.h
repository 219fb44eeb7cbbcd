// SPDX-License-Identifier: MIT
// The engines that serve handles, and how a name finds its engine: a
// plain path goes, with the database suffix appended, to the LMDB engine
// when that file is an LMDB database, else to the file engine; a name
// "lmdb://PATH" goes to the LMDB engine as the path PATH with the suffix;
// any other "scheme://..." goes whole to the built-in or registered
// engine of its scheme.
#pragma once

#include <ndbm/db.h>

#include <climits>

// A name as the engine that serves it takes it.
struct ResolvedName {
	const db_engine *engine;
	const char *engine_name;  // as db_info and db_resolve report it
	char target[PATH_MAX];    // what engine->open is given
	bool has_file;            // target is the path of the database's file
};

// Resolves name: 0, or ENOENT for an empty name or a path ending in "/",
// ENAMETOOLONG for a path too long, EPROTONOSUPPORT for an unknown
// scheme.
int resolve_name(const char *name, ResolvedName &out) noexcept;

// Opens the resolved name with its engine.  A plain name whose file
// another process made an LMDB database after it was resolved (a file
// engine's open then finds a file not its own, EINVAL) is opened again
// with the LMDB engine, so that processes creating one database by its
// plain name and as lmdb:// at once all open the one that appeared first.
DB *open_resolved(const ResolvedName &resolved, int open_flags, mode_t file_mode) noexcept;

// The engine whose close slot the handle has, or null for a handle no
// engine opened.
const db_engine *engine_of_handle(const DB *db) noexcept;

// Whether engine is one of this library's, whose handles are the engine
// kit's (EngineHandle), rather than one registered from outside.
bool is_built_in(const db_engine *engine) noexcept;

// The name of an engine, as db_info reports it.
const char *engine_name(const db_engine *engine) noexcept;

// The state a handle of engine points to.
inline db_state *state_of_handle(const DB *db) noexcept
{
	return static_cast<db_state *>(db->internal);
}
