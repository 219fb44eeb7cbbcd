// Byte strings as datums, and ndbm handles closed at the end of their scope.
#pragma once

#include <ndbm.h>

#include <fcntl.h>
#include <memory>
#include <string>

inline datum as_datum(const std::string &s)
{
	return datum{const_cast<char *>(s.data()), s.size()};
}

inline std::string as_string(datum d)
{
	return d.dptr == nullptr ? std::string() : std::string(static_cast<const char *>(d.dptr), d.dsize);
}

struct DbmCloser {
	void operator()(DBM *db) const noexcept { dbm_close(db); }
};
using DbmHandle = std::unique_ptr<DBM, DbmCloser>;

inline DbmHandle open_dbm(const std::string &file, int flags = O_RDWR | O_CREAT, mode_t mode = 0644)
{
	return DbmHandle(dbm_open(file.c_str(), flags, mode));
}
