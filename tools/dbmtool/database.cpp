// SPDX-License-Identifier: MIT
#include "database.h"

#include "database_path.h"
#include "failure.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr mode_t new_file_mode = 0666;
constexpr auto open_retry_interval = std::chrono::milliseconds(20);

int open_flags(Database::Access access)
{
	switch (access) {
	case Database::Access::read:
		return O_RDONLY;
	case Database::Access::write:
		return O_RDWR;
	case Database::Access::write_creating:
		return O_RDWR | O_CREAT;
	case Database::Access::create_new:
		return O_RDWR | O_CREAT | O_EXCL;
	}
	return O_RDONLY;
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

// The open never waits inside the library, so that the wait is the
// command line's, however short: it tries again until the time is up.
DB *open_waiting(const std::string &path, int flags, double wait_seconds)
{
	Clock::time_point deadline =
		Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait_seconds));
	for (;;) {
		DB *db = dbm_open(ndbm_name(path).c_str(), flags | O_NONBLOCK, new_file_mode);
		if (db != nullptr || errno != EAGAIN)
			return db;
		Clock::duration left = deadline - Clock::now();
		if (left <= Clock::duration::zero())
			return nullptr;
		std::this_thread::sleep_for(std::min<Clock::duration>(left, open_retry_interval));
		errno = EAGAIN;
	}
}

bool is_regular_file(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void remove_database_files(const std::string &path) noexcept
{
	for (const char *suffix : {"", "-journal", "-wal", "-shm"})
		unlink((path + suffix).c_str());
}

}  // namespace

Database::Database(const std::string &path, Access access, double wait_seconds)
	: path_(path), wait_seconds_(wait_seconds)
{
	int flags = open_flags(access);
	if (access == Access::write_creating) {
		db_ = open_waiting(path, flags | O_EXCL, wait_seconds);
		created_ = db_ != nullptr;
		if (db_ == nullptr && errno == EEXIST)
			db_ = open_waiting(path, flags & ~O_CREAT, wait_seconds);
	} else {
		db_ = open_waiting(path, flags, wait_seconds);
		created_ = db_ != nullptr && (flags & O_CREAT);
	}
	if (db_ == nullptr) {
		int err = errno;
		if (err == EINVAL && is_regular_file(path))
			throw Failure{exit_failure, path_, "not a database of this library", err};
		fail(err);
	}
	unsigned int milliseconds = static_cast<unsigned int>(std::lround(wait_seconds * 1000));
	// An engine that has no lock to wait for has no wait to set.
	if (db_set_wait(db_, milliseconds) != 0 && errno != ENOTSUP)
		fail(errno);
}

Database::~Database()
{
	dbm_close(db_);
}

void Database::close()
{
	DB *db = db_;
	db_ = nullptr;
	if (db_close(db) != 0)
		fail(errno);
}

void Database::fail(int err) const
{
	if (err == EAGAIN)
		throw Failure{exit_failure, path_,
			"another process is writing the database; gave up after waiting " +
				seconds_text(wait_seconds_) + " (see --wait)",
			err};
	fail_errno(path_, err != 0 ? err : EIO);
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
	int status = dbm_store(db_, datum_of(key), datum_of(data), flags);
	if (status < 0)
		fail(errno);
	return status == 0;
}

bool Database::remove(std::string_view key)
{
	dbm_clearerr(db_);
	if (dbm_delete(db_, datum_of(key)) == 0)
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

void Database::begin_transaction()
{
	if (db_begin(db_) != 0)
		fail(errno);
}

void Database::commit()
{
	if (db_commit(db_) != 0)
		fail(errno);
}

void Database::undo() noexcept
{
	db_rollback(db_);
	dbm_close(db_);
	db_ = nullptr;
	if (created_ && !is_engine_name(path_))
		remove_database_files(path_);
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
