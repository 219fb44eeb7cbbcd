// SPDX-License-Identifier: MIT
// Naming, opening, reading and changing the database (see database.h).
#include "database.h"

#include "database_files.h"
#include "engine_hints.h"
#include "output.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <thread>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

constexpr mode_t new_file_mode = 0666;
constexpr auto open_retry_interval = std::chrono::milliseconds(20);
// How often a command that creates the database looks again when it came
// to exist, or went, between two looks.
constexpr int most_looks = 4;
// How long a command waits for another writer when --wait is not given:
// the library's own wait.
constexpr double default_wait_seconds = 5;

bool exists(const std::string &path)
{
	struct stat st;
	return lstat(path.c_str(), &st) == 0;
}

bool is_regular_file(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_empty_file(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

// The file the library keeps the database name in, empty for an engine
// that keeps none, and the engine's name; false when the library takes
// name for no database.
bool file_of(const std::string &name, std::string &file, std::string *engine = nullptr)
{
	const char *engine_name = nullptr;
	char path[PATH_MAX];
	if (db_resolve(name.c_str(), &engine_name, path, sizeof path) != 0)
		return false;
	file = path;
	if (engine != nullptr)
		*engine = engine_name;
	return true;
}

// The path given names: PATH of "scheme://PATH" for the scheme of the
// engine that serves it, else given itself.
std::string path_named(const std::string &given, const std::string &engine)
{
	size_t at = given.find("://");
	if (at == engine.size() && strncasecmp(given.c_str(), engine.c_str(), at) == 0)
		return given.substr(at + 3);
	return given;
}

datum datum_of(std::string_view bytes)
{
	return datum{const_cast<char *>(bytes.data()), bytes.size()};
}

std::string_view view_of(datum d)
{
	return std::string_view(static_cast<const char *>(d.dptr), d.dsize);
}

std::string seconds_text(double seconds)
{
	char text[32];
	std::snprintf(text, sizeof text, "%g s", seconds);
	return text;
}

}  // namespace

DatabaseName database_name(const std::string &given)
{
	if (std::string warning = scheme_typo_warning(given); !warning.empty())
		note(given, warning);
	std::string file, engine;
	if (!file_of(given, file, &engine) || file.empty())
		return DatabaseName{given, given, given, engine, false};
	// given names the file of a database when the name without its last
	// extension is kept in the path given names, as a plain name or as
	// "scheme://PATH" of an engine that keeps files.
	std::string path = path_named(given, engine);
	size_t dot = given.find_last_of('.');
	size_t slash = given.find_last_of('/');
	if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
		std::string stem = given.substr(0, dot), stem_file;
		if (file_of(stem, stem_file) && stem_file == path && (exists(path) || !exists(file)))
			return DatabaseName{given, stem, path, engine, true};
	}
	return DatabaseName{given, given, file, engine, true};
}

Database::Database(const DatabaseName &name, Access access, std::optional<double> wait_seconds)
    : name_(name), wait_seconds_(wait_seconds.value_or(default_wait_seconds)), wait_given_(wait_seconds.has_value())
{
	// No db_set_wait can come before the open: the etcd engine reads its
	// open's deadline from the environment.
	if (wait_given_ && name_.engine == "etcd")
		setenv("NDBM_ETCD_DEADLINE_MS", std::to_string(std::lround(wait_seconds_ * 1000)).c_str(), 1);
	db_ = open(access);
	if (db_ == nullptr)
		fail_open(errno);
	set_wait();
	if (access == Access::snapshot || access == Access::snapshot_read_only)
		begin_snapshot(access);
}

// On etcd the wait is the deadline of each call, which only --wait
// changes; an engine that has no wait to set says so.
void Database::set_wait()
{
	if (!wait_given_ && name_.engine == "etcd")
		return;
	unsigned int milliseconds = static_cast<unsigned int>(std::lround(wait_seconds_ * 1000));
	if (db_set_wait(db_, milliseconds) != 0 && errno != ENOTSUP)
		fail_opened(errno);
}

// A read group on the read-only handle; where the engine has none
// (EPERM), the database opened again for writing and a write group on it.
void Database::begin_snapshot(Access access)
{
	if (db_begin(db_) != 0) {
		if (errno != EPERM || access == Access::snapshot_read_only)
			fail_opened(errno);
		dbm_close(std::exchange(db_, nullptr));
		db_ = open_waiting(O_RDWR);
		if (db_ == nullptr)
			fail_open(errno);
		set_wait();
		if (db_begin(db_) != 0)
			fail_opened(errno);
	}
	in_group_ = true;
}

// A constructor that throws runs no destructor: the handle is closed here,
// once the library has said what failed.
void Database::fail_opened(int err)
{
	HintContext context = hint_context();
	dbm_close(std::exchange(db_, nullptr));
	fail(err, context);
}

Database::~Database()
{
	if (db_ == nullptr)
		return;
	if (in_group_)
		db_rollback(db_);
	dbm_close(db_);
}

DB *Database::open(Access access)
{
	switch (access) {
	case Access::read:
		return open_waiting(O_RDONLY);
	case Access::write:
		return open_waiting(O_RDWR);
	case Access::write_or_create:
		return open_or_stage();
	case Access::create_new:
		return open_waiting(O_RDWR | O_CREAT | O_EXCL);
	case Access::staged_new:
		return open_staged();
	case Access::staged_replacing:
		return open_replacement();
	case Access::snapshot:
	case Access::snapshot_read_only:
		return open_waiting(O_RDONLY);
	}
	errno = EINVAL;
	return nullptr;
}

// The library may stage a database for a name that has one, which only a
// publish that replaces would replace: a new database is staged only
// where the name has no file, unless it is to replace the name's.
DB *Database::open_staged(bool over_one)
{
	if (!over_one && name_.has_file && exists(name_.shown)) {
		errno = EEXIST;
		return nullptr;
	}
	DB *db = db_open_staged(name_.ndbm.c_str(), new_file_mode);
	staged_ = db != nullptr;
	replacing_ = staged_ && over_one;
	return db;
}

// A staged database to replace the name's.  An engine that will not stage
// one where the name has a database cannot replace it; where the name has
// a file that is no database, nothing may replace it.
DB *Database::open_replacement()
{
	DB *db = open_staged(true);
	if (db != nullptr || errno != EEXIST)
		return db;
	DB *there = dbm_open(name_.ndbm.c_str(), O_RDONLY | O_NONBLOCK, 0);
	if (there == nullptr && errno != EAGAIN)
		::fail(exit_failure, name_.shown, "not a database of this library; --replace replaces only a database");
	if (there != nullptr)
		dbm_close(there);
	fail_cannot_replace();
}

void Database::fail_cannot_replace() const
{
	::fail(exit_failure, name_.shown,
		"the " + escaped(name_.engine) +
			" engine cannot replace a database in one step, as --replace does; nothing was changed");
}

// A database that exists is opened; one that does not is staged (an
// engine may stage a database for a name that has one, which only a
// publish that replaces would replace).  An engine without staged
// databases creates it at once.
DB *Database::open_or_stage()
{
	for (int looks = 0; looks < most_looks; looks++) {
		DB *db = open_waiting(O_RDWR);
		// An empty file is an empty database to O_CREAT, as dbm_open has it.
		if (db == nullptr && errno == EINVAL && is_empty_file(name_.shown))
			db = open_waiting(O_RDWR | O_CREAT);
		if (db != nullptr || errno != ENOENT)
			return db;
		db = open_staged();
		if (db != nullptr)
			return db;
		if (errno == ENOTSUP)
			return open_waiting(O_RDWR | O_CREAT);
		// It may have come to exist between the two looks.
		if (errno != EEXIST)
			return nullptr;
	}
	return nullptr;
}

// The open never waits inside the library, so that the wait is the
// command line's, however short: it tries again until the time is up.
DB *Database::open_waiting(int flags)
{
	Clock::time_point deadline = Clock::now() +
		std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait_seconds_));
	for (;;) {
		DB *db = dbm_open(name_.ndbm.c_str(), flags | O_NONBLOCK, new_file_mode);
		if (db != nullptr || errno != EAGAIN)
			return db;
		Clock::duration left = deadline - Clock::now();
		if (left <= Clock::duration::zero())
			return nullptr;
		std::this_thread::sleep_for(std::min<Clock::duration>(left, open_retry_interval));
		errno = EAGAIN;
	}
}

bool Database::finish()
{
	DB *db = std::exchange(db_, nullptr);
	if (staged_) {
		if (db_publish(db, replacing_ ? DB_PUBLISH_REPLACE : 0) == 0)
			return true;
		int err = errno;
		if (replacing_ && err == ENOTSUP) {
			dbm_close(db);  // the refused publish left it open and staged
			fail_cannot_replace();
		}
		if (replacing_ && err == EINVAL)
			::fail(exit_failure, name_.shown,
				"not a database of this library; --replace replaces only a database");
		if (err == EEXIST)
			return false;
		fail(err);
	}
	int err = 0;
	if (in_group_ && db_commit(db) != 0)
		err = errno;
	if (db_close(db) != 0 && err == 0)
		err = errno;
	if (err != 0)
		fail(err);
	return true;
}

void Database::close()
{
	if (!finish())
		fail(EEXIST);
}

// A name that finds no database but names a file or directory itself
// was meant as that file.
void fail_to_find(const DatabaseName &name, int err, const HintContext &context)
{
	if (err == EINVAL || err == EMLINK || err == EISDIR)
		if (std::string fault = companion_fault(name); !fault.empty())
			throw Failure{exit_failure, name.shown, fault, err};
	if (err == EINVAL && name.has_file && is_regular_file(name.shown))
		throw Failure{exit_failure, name.shown, "not a database of this library", err};
	if (err == ENOENT && name.has_file && name.given != name.shown && exists(name.given))
		throw Failure{exit_failure, name.given,
			"not a database of this library (its database would be " + escaped(name.shown) + ")", EINVAL};
	fail_damaged_or_errno(name, err, context);
}

void fail_damaged_or_errno(const DatabaseName &name, int err, const HintContext &context)
{
	err = err != 0 ? err : EIO;
	if (err == EIO && name.has_file)
		throw Failure{exit_failure, name.shown, std::strerror(EIO) + damage_hint(name.shown, name.engine), EIO};
	throw Failure{exit_failure, name.shown, std::strerror(err) + engine_hint(name.shown, err, context), err};
}

void Database::fail_open(int err) const
{
	if (err == EAGAIN)
		fail(err);
	fail_to_find(name_, err, hint_context());
}

HintContext Database::hint_context() const
{
	HintContext context;
	if (wait_given_)
		context.wait_seconds = wait_seconds_;
	context.record_bytes = record_bytes_;
	read_last_failure(db_, context);
	return context;
}

void Database::fail(int err, const HintContext &context) const
{
	// etcd has no locks: its EAGAIN is a change of another process that
	// the command's group would have undone.
	if (err == EAGAIN && name_.engine == "etcd")
		throw Failure{exit_busy, name_.shown,
			"another process changed the database while the command built its group; nothing was "
			"stored, and the command may be run again",
			err};
	if (err == EAGAIN)
		throw Failure{exit_busy, name_.shown,
			"another process is writing the database; gave up after waiting " +
				seconds_text(wait_seconds_) + " (see --wait)",
			err};
	fail_damaged_or_errno(name_, err, context);
}

std::optional<std::string_view> Database::fetch(std::string_view key)
{
	dbm_clearerr(db_);
	datum data = dbm_fetch(db_, datum_of(key));
	int err = errno;
	if (data.dptr != nullptr)
		return view_of(data);
	if (dbm_error(db_))
		fail(err);
	return std::nullopt;
}

bool Database::store(std::string_view key, std::string_view data, Store mode)
{
	int flags = mode == Store::insert ? DBM_INSERT : DBM_REPLACE;
	record_bytes_ = key.size() + data.size();
	int status = dbm_store(db_, datum_of(key), datum_of(data), flags);
	if (status < 0)
		fail(errno);
	return status == 0;
}

bool Database::remove(std::string_view key)
{
	dbm_clearerr(db_);
	record_bytes_ = key.size();
	int status = dbm_delete(db_, datum_of(key));
	if (status == 0)
		return true;
	int err = errno;
	if (dbm_error(db_))
		fail(err);
	return false;
}

std::optional<std::string_view> Database::key_or_end(datum key)
{
	int err = errno;
	if (key.dptr != nullptr)
		return view_of(key);
	if (dbm_error(db_))
		fail(err);
	return std::nullopt;
}

std::optional<std::string_view> Database::first_key()
{
	dbm_clearerr(db_);
	return key_or_end(dbm_firstkey(db_));
}

std::optional<std::string_view> Database::next_key()
{
	dbm_clearerr(db_);
	return key_or_end(dbm_nextkey(db_));
}

std::optional<std::string_view> Database::seek(std::string_view start, bool *sought)
{
	if (start.empty())
		return first_key();
	DBT key{const_cast<char *>(start.data()), start.size()}, found{}, data{};
	int status = db_seek(db_, &key, &found, &data);
	if (status == 0)
		return std::string_view(static_cast<const char *>(found.data), found.size);
	if (status < 0 && errno == ENOTSUP)
		*sought = false;
	else if (status < 0)
		fail(errno);
	return std::nullopt;
}

void Database::begin_group()
{
	if (db_begin(db_) != 0)
		fail(errno);
	in_group_ = true;
}

void Database::compact()
{
	if (db_compact(db_) != 0)
		fail(errno);
}

struct db_info Database::info()
{
	struct db_info figures;
	if (db_info(db_, &figures) != 0)
		fail(errno);
	return figures;
}

uint64_t Database::record_count()
{
	struct db_info figures;
	if (db_info(db_, &figures) == 0)
		return figures.records;
	if (errno != ENOTSUP)
		fail(errno);
	uint64_t records = 0;
	for_each_key([&](std::string_view) {
		records++;
		return true;
	});
	return records;
}

int Database::check()
{
	return db_check(db_) == 0 ? 0 : errno;
}
