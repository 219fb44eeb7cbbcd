// Byte strings and handles for the code that the tests and the fuzzers
// share, which stays free of the test framework.
#pragma once

#include <ndbm.h>

#include <memory>
#include <string>

inline datum bytes_datum(const std::string &s)
{
	return datum{const_cast<char *>(s.data()), s.size()};
}

inline std::string datum_bytes(datum d)
{
	return d.dptr == nullptr ? std::string() : std::string(static_cast<const char *>(d.dptr), d.dsize);
}

struct DbmClose {
	void operator()(DBM *db) const noexcept { dbm_close(db); }
};
using Dbm = std::unique_ptr<DBM, DbmClose>;

// Shows bytes readably in a failure message: printable ASCII as it is,
// anything else as \xNN, and no more than limit bytes of a long string.
std::string printable(const std::string &bytes, size_t limit = 48);
