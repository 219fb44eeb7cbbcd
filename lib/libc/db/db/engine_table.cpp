// SPDX-License-Identifier: MIT
#include "engine_table.h"

#include "../kit/engine_kit.h"
#include "../kit/thread_safety.h"
#include "../sqlite/file_engine.h"
#ifdef NDBM_ETCD
#include "../etcd/etcd_engine.h"
#endif
#ifdef NDBM_LMDB
#include "../lmdb/lmdb_engine.h"
#endif

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cerrno>
#include <cstring>
#include <strings.h>
#include <iterator>

namespace {

constexpr size_t most_engines = 16;
// What a plain name stands for: the file of that name with this appended.
constexpr char file_suffix[] = ".db";
constexpr char file_engine_name[] = "sqlite";

const db_engine *const builtin[] = {
	&file_engine,
#ifdef NDBM_ETCD
	&etcd_engine,
#endif
#ifdef NDBM_LMDB
	&lmdb_engine,
#endif
};

// Registered engines, copied in the library's layout: a table of an
// older layout is padded with the calls it lacks as null.  A slot is
// written once, before count is raised past it, so readers need no lock;
// writers hold registering.
db_engine registered[most_engines];
std::atomic<size_t> registered_count{0};
Mutex registering;

bool same_scheme(const db_engine *e, const char *scheme, size_t length) noexcept
{
	return e->scheme != nullptr && std::strlen(e->scheme) == length && strncasecmp(e->scheme, scheme, length) == 0;
}

template <class Visit>
const db_engine *find_engine(Visit &&matches) noexcept
{
	for (const db_engine *e : builtin)
		if (matches(e))
			return e;
	size_t count = registered_count.load(std::memory_order_acquire);
	for (size_t i = 0; i < count; i++)
		if (matches(&registered[i]))
			return &registered[i];
	return nullptr;
}

int copy_target(const char *name, size_t length, const char *suffix, ResolvedName &out) noexcept
{
	size_t suffix_length = std::strlen(suffix);
	if (length + suffix_length >= sizeof out.target)
		return ENAMETOOLONG;
	std::memcpy(out.target, name, length);
	std::memcpy(out.target + length, suffix, suffix_length + 1);
	return 0;
}

// As open(2) finds no file named "", a name whose last component is
// empty names no database: ".db" alone would be a hidden file.  The file
// is the file engine's unless another engine that keeps files of that
// name recognises it as its own.
int file_target(const char *name, ResolvedName &out) noexcept
{
	size_t length = std::strlen(name);
	if (length == 0 || name[length - 1] == '/')
		return ENOENT;
	out.has_file = true;
	return copy_target(name, length, file_suffix, out);
}

int resolve_path(const char *name, ResolvedName &out) noexcept
{
	out.engine = &file_engine;
	int err = file_target(name, out);
#ifdef NDBM_LMDB
	if (err == 0 && lmdb_recognises(out.target))
		out.engine = &lmdb_engine;
#endif
	out.engine_name = engine_name(out.engine);
	return err;
}

// Engines whose names "scheme://PATH" stand for the file PATH.db, as a
// plain name PATH does.
bool keeps_files(const db_engine *e) noexcept
{
#ifdef NDBM_LMDB
	return e == &lmdb_engine;
#else
	static_cast<void>(e);
	return false;
#endif
}

}  // namespace

int resolve_name(const char *name, ResolvedName &out) noexcept
{
	size_t length = scheme_length(name);
	if (length == 0)
		return resolve_path(name, out);
	const db_engine *e = find_engine([&](const db_engine *c) { return same_scheme(c, name, length); });
	if (e == nullptr)
		return EPROTONOSUPPORT;
	if (keeps_files(e)) {
		int err = file_target(name + length + 3, out);
		out.engine = e;
		out.engine_name = engine_name(e);
		return err;
	}
	out.engine = e;
	out.engine_name = engine_name(e);
	out.has_file = false;
	return copy_target(name, std::strlen(name), "", out);
}

DB *open_resolved(const ResolvedName &resolved, int open_flags, mode_t file_mode) noexcept
{
	DB *db = resolved.engine->open(resolved.target, open_flags, file_mode);
#ifdef NDBM_LMDB
	if (db == nullptr && errno == EINVAL && resolved.engine == &file_engine && resolved.has_file &&
		lmdb_recognises(resolved.target))
		db = lmdb_engine.open(resolved.target, open_flags, file_mode);
#endif
	return db;
}

const db_engine *engine_of_handle(const DB *db) noexcept
{
	return find_engine([&](const db_engine *c) { return c->close == db->close; });
}

bool is_built_in(const db_engine *engine) noexcept
{
	return std::find(std::begin(builtin), std::end(builtin), engine) != std::end(builtin);
}

const char *engine_name(const db_engine *engine) noexcept
{
	return engine->scheme != nullptr ? engine->scheme : file_engine_name;
}

namespace {

// The shortest table an engine may register: size, scheme, open, close.
constexpr size_t least_table = offsetof(db_engine, close) + sizeof(db_engine::close);

// engine in this library's layout: what a table of an older, shorter one
// lacks is null.  False for a table too short to hold an engine.
bool copy_table(const db_engine *engine, db_engine &out) noexcept
{
	if (engine == nullptr || engine->size < least_table)
		return false;
	out = {};
	std::memcpy(&out, engine, std::min(engine->size, sizeof out));
	out.size = sizeof out;
	return true;
}

bool well_formed(const db_engine &e) noexcept
{
	return e.scheme != nullptr && e.open != nullptr && e.close != nullptr && valid_scheme(e.scheme) &&
		(e.open_staged == nullptr) == (e.publish == nullptr);
}

}  // namespace

extern "C" int db_register_engine(const db_engine *engine) noexcept
{
	db_engine table;
	if (!copy_table(engine, table) || !well_formed(table)) {
		errno = EINVAL;
		return -1;
	}
	size_t length = std::strlen(table.scheme);
	try {
		MutexLock lock(registering);
		if (find_engine([&](const db_engine *c) {
			    return same_scheme(c, table.scheme, length) || c->close == table.close;
		    })) {
			errno = EEXIST;
			return -1;
		}
		size_t count = registered_count.load(std::memory_order_relaxed);
		if (count == most_engines) {
			errno = ENOMEM;
			return -1;
		}
		registered[count] = table;
		registered_count.store(count + 1, std::memory_order_release);
		return 0;
	} catch (...) {
		errno = EAGAIN;
		return -1;
	}
}
