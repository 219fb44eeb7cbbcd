// SPDX-License-Identifier: MIT
// Byte strings as datums, and ndbm handles closed at the end of their scope.
#pragma once

#include <ndbm.h>

#include <fcntl.h>
#include <memory>
#include <string>
#include <vector>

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

// The keys a whole walk of the database returns, in its order.
inline std::vector<std::string> walk(DBM *db)
{
	std::vector<std::string> keys;
	for (datum k = dbm_firstkey(db); k.dptr != nullptr; k = dbm_nextkey(db))
		keys.push_back(as_string(k));
	return keys;
}
