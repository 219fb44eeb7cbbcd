#include "database.h"

#include "failure.h"

#include <cerrno>
#include <fcntl.h>

namespace {

constexpr mode_t new_file_mode = 0666;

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

}  // namespace

Database::Database(const std::string &name, Access access)
	: name_(name), db_(dbm_open(name.c_str(), open_flags(access), new_file_mode))
{
	if (db_ == nullptr)
		fail(errno);
}

Database::~Database()
{
	dbm_close(db_);
}

void Database::fail(int err) const
{
	fail_errno(name_, err != 0 ? err : EIO);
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
	if (db_file_begin(db_) != 0)
		fail(errno);
}

void Database::commit()
{
	if (db_file_commit(db_) != 0)
		fail(errno);
}
