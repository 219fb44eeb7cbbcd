// The access-method calls that serve a handle of any engine: groups and
// a close that reports.  Each finds the handle's engine by its close slot.
#include "engine_table.h"

#include <cerrno>

namespace {

// Runs the engine's call on db: EINVAL for no handle or one no engine
// opened, ENOTSUP for an engine without the call.
template <class... Args>
int dispatch(DB *db, int (*db_engine::*call)(DB *, Args...), Args... args) noexcept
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
	return (engine->*call)(db, args...);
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

int db_rollback(DB *db) noexcept
{
	return dispatch(db, &db_engine::rollback);
}

int db_file_begin(DB *db) noexcept
{
	return db_begin(db);
}

int db_file_commit(DB *db) noexcept
{
	return db_commit(db);
}

int db_file_rollback(DB *db) noexcept
{
	return db_rollback(db);
}

int db_set_wait(DB *db, unsigned int milliseconds) noexcept
{
	return dispatch(db, &db_engine::set_wait, milliseconds);
}

int db_compact(DB *db) noexcept
{
	return dispatch(db, &db_engine::compact);
}

int db_check(DB *db) noexcept
{
	return dispatch(db, &db_engine::check);
}

int db_info(DB *db, struct db_info *info) noexcept
{
	return dispatch(db, &db_engine::info, info);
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
