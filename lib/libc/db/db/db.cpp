// The access-method calls that serve a handle of any engine: groups and
// a close that reports.  Each finds the handle's engine by its close slot.
#include "engine_table.h"

#include <cerrno>

namespace {

using EngineCall = int (*)(DB *);

// Runs the engine's call on db: EINVAL for no handle or one no engine
// opened, ENOTSUP for an engine without the call.
int dispatch(DB *db, EngineCall db_engine::*call) noexcept
{
	const db_engine *engine = db != nullptr ? engine_of_handle(db) : nullptr;
	if (engine == nullptr) {
		errno = EINVAL;
		return -1;
	}
	if (engine->*call == nullptr) {
		state_of_handle(db)->failed = 1;
		errno = ENOTSUP;
		return -1;
	}
	return (engine->*call)(db);
}

}  // namespace

extern "C" {

int db_begin(DB *db) noexcept
{
	return dispatch(db, &db_engine::begin);
}

int db_commit(DB *db) noexcept
{
	return dispatch(db, &db_engine::commit);
}

int db_file_begin(DB *db) noexcept
{
	return db_begin(db);
}

int db_file_commit(DB *db) noexcept
{
	return db_commit(db);
}

int db_close(DB *db) noexcept
{
	if (db == nullptr || db->close == nullptr) {
		errno = EINVAL;
		return -1;
	}
	return db->close(db);
}

}
