// SPDX-License-Identifier: MIT
// The access-method calls that serve a handle of any engine: groups, the
// engine's own calls and a close that reports; and the calls on names:
// staged databases, salvage, what a name stands for and the files it is
// kept in.  Each call on a handle finds the handle's engine by its close
// slot.
#include "engine_table.h"

#include "../kit/engine_kit.h"
#include "../sqlite/file_engine.h"
#include "../sqlite/file_target.h"
#ifdef NDBM_LMDB
#include "../lmdb/lmdb_engine.h"
#endif

#include <cerrno>
#include <cstring>
#include <iterator>
#include <span>
#include <string_view>
#include <unistd.h>

namespace {

// The engine of db, or null with errno EINVAL for no handle or one no
// engine opened.
const db_engine *engine_of(DB *db) noexcept
{
	const db_engine *engine = db != nullptr ? engine_of_handle(db) : nullptr;
	if (engine == nullptr)
		errno = EINVAL;
	return engine;
}

int not_offered(DB *db) noexcept
{
	state_of_handle(db)->failed = 1;
	errno = ENOTSUP;
	return -1;
}

// Runs the engine's call on db: EINVAL for no handle or one no engine
// opened, ENOTSUP for an engine without the call.
template <class... Args>
int dispatch(DB *db, int (*db_engine::*call)(DB *, Args...), Args... args) noexcept
{
	const db_engine *engine = engine_of(db);
	if (engine == nullptr)
		return -1;
	if (engine->*call == nullptr)
		return not_offered(db);
	return (engine->*call)(db, args...);
}

// Resolves name for a call on names: true when its engine offers call,
// or false with errno EINVAL for a null name, ENOTSUP for an engine
// without the call, or why the name resolves to none.
template <class Call>
bool resolve_for(const char *name, Call db_engine::*call, ResolvedName &resolved) noexcept
{
	int err = name == nullptr ? EINVAL : resolve_name(name, resolved);
	if (err == 0 && resolved.engine->*call == nullptr)
		err = ENOTSUP;
	if (err != 0)
		errno = err;
	return err == 0;
}

// A file an engine keeps beside the database's file, by what it appends
// to that file's name, and what it is.
struct Companion {
	const char *suffix;
	const char *kind;
};

// SQLite's, in the order of companion_suffixes (file_target.h), and the
// file engine's mark.
constexpr Companion file_companions[] = {
	{"-journal", "journal"}, {"-wal", "log"}, {"-shm", "index"}, {mark_suffix, "mark"}};
static_assert(std::size(file_companions) == std::size(companion_suffixes) + 1);
static_assert(std::string_view(file_companions[0].suffix) == companion_suffixes[0] &&
	std::string_view(file_companions[1].suffix) == companion_suffixes[1] &&
	std::string_view(file_companions[2].suffix) == companion_suffixes[2]);
// LMDB's lock file, which it opens by the data file's name and "-lock".
constexpr Companion lmdb_companions[] = {{"-lock", "lock file"}};

std::span<const Companion> companions_of(const db_engine *engine) noexcept
{
	if (engine == &file_engine)
		return file_companions;
#ifdef NDBM_LMDB
	if (engine == &lmdb_engine)
		return lmdb_companions;
#endif
	return {};
}

// The path of the file that the links of the database's file lead to,
// through the real path of its directory, as the engines find it.
int real_file(const char *target, std::string &path) noexcept
{
	try {
		FileLocation location;
		int err = locate_file(target, 0, location);
		if (location.dir >= 0)
			close(location.dir);
		path = std::move(location.path);
		return err;
	} catch (...) {
		return ENOMEM;
	}
}

// Resolves name for db_resolve and db_resolve_file, whose answer goes to
// out and to path, a buffer of size bytes: false with errno EINVAL for a
// null argument, or why the name resolves to none.
bool resolve_into(const char *name, const char **out, const char *path, size_t size, ResolvedName &resolved) noexcept
{
	bool given = name != nullptr && out != nullptr && (path != nullptr || size == 0);
	int err = given ? resolve_name(name, resolved) : EINVAL;
	if (err != 0)
		errno = err;
	return err == 0;
}

// Writes path and suffix to out, a buffer of size bytes, as one string.
int copy_path(std::string_view path, std::string_view suffix, char *out, size_t size) noexcept
{
	if (path.size() + suffix.size() >= size)
		return ENAMETOOLONG;
	std::memcpy(out, path.data(), path.size());
	std::memcpy(out + path.size(), suffix.data(), suffix.size());
	out[path.size() + suffix.size()] = '\0';
	return 0;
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
	const db_engine *engine = engine_of(db);
	if (engine == nullptr)
		return -1;
	if (engine->info == nullptr)
		return not_offered(db);
	if (info == nullptr) {
		state_of_handle(db)->failed = 1;
		errno = EINVAL;
		return -1;
	}
	*info = {};
	info->journal_mode = "";
	info->details = "";
	int status = engine->info(db, info);
	info->engine = engine_name(engine);
	return status;
}

int db_last_failure(const DB *db, struct db_failure *failure) noexcept
{
	if (failure == nullptr) {
		errno = EINVAL;
		return -1;
	}
	const LastFailure *last = &last_open_failure();
	if (db != nullptr) {
		const db_engine *engine = engine_of_handle(db);
		if (engine == nullptr || !is_built_in(engine)) {
			errno = engine == nullptr ? EINVAL : ENOTSUP;
			return -1;
		}
		last = &static_cast<const EngineHandle *>(state_of_handle(db))->failure;
	}
	*failure = db_failure{last->error, last->what, last->where.c_str()};
	return 0;
}

int db_seek(DB *db, const DBT *key, DBT *retkey, DBT *retdata) noexcept
{
	return dispatch(db, &db_engine::seek, key, retkey, retdata);
}

DB *db_open_staged(const char *name, mode_t file_mode) noexcept
{
	ResolvedName resolved;
	if (!resolve_for(name, &db_engine::open_staged, resolved))
		return nullptr;
	return resolved.engine->open_staged(resolved.target, file_mode);
}

int db_publish(DB *db, unsigned int flags) noexcept
{
	const db_engine *engine = engine_of(db);
	if (engine == nullptr)
		return -1;
	if (engine->publish == nullptr)
		return not_offered(db);
	if ((flags & ~unsigned{DB_PUBLISH_REPLACE}) != 0) {
		state_of_handle(db)->failed = 1;
		errno = EINVAL;
		return -1;
	}
	return engine->publish(db, flags);
}

int db_salvage(const char *name, db_salvage_record_fn record, void *context, struct db_salvage_report *report) noexcept
{
	if (report != nullptr)
		*report = {};
	if (record == nullptr || report == nullptr) {
		errno = EINVAL;
		return -1;
	}
	ResolvedName resolved;
	if (!resolve_for(name, &db_engine::salvage, resolved))
		return -1;
	return resolved.engine->salvage(resolved.target, record, context, report);
}

int db_resolve(const char *name, const char **engine, char *path, size_t size) noexcept
{
	ResolvedName resolved;
	if (!resolve_into(name, engine, path, size, resolved))
		return -1;
	if (int err = copy_path(resolved.has_file ? resolved.target : "", "", path, size)) {
		errno = err;
		return -1;
	}
	*engine = resolved.engine_name;
	return 0;
}

int db_resolve_file(const char *name, unsigned int index, const char **kind, char *path, size_t size) noexcept
{
	ResolvedName resolved;
	if (!resolve_into(name, kind, path, size, resolved))
		return -1;
	std::span<const Companion> companions = companions_of(resolved.engine);
	if (!resolved.has_file || index > companions.size())
		return 1;
	std::string file;
	int err = real_file(resolved.target, file);
	if (err == 0)
		err = copy_path(file, index == 0 ? "" : companions[index - 1].suffix, path, size);
	if (err != 0) {
		errno = err;
		return -1;
	}
	*kind = index == 0 ? "database" : companions[index - 1].kind;
	return 0;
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
