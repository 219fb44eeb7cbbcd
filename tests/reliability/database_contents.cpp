// SPDX-License-Identifier: MIT
#include "database_contents.h"

#include "printable.h"
#include "../support/dbm_handle.h"

std::optional<Records> read_all(DBM *db)
{
	Records found;
	for (datum k = dbm_firstkey(db); k.dptr != nullptr; k = dbm_nextkey(db)) {
		// The key is copied before the fetch, since the memory behind an ndbm datum is only good
		// until a later call on the handle.
		std::string key = as_string(k);
		datum d = dbm_fetch(db, as_datum(key));
		if (d.dptr == nullptr)
			return std::nullopt;
		found.emplace(key, as_string(d));
	}
	// A null key ends the walk both at the last record and on a failure; only the error state
	// tells which.
	if (dbm_error(db) != 0)
		return std::nullopt;
	return found;
}

std::optional<Records> read_all(const std::string &file, int flags)
{
	DbmHandle db(dbm_open(file.c_str(), flags, 0644));
	if (db == nullptr)
		return std::nullopt;
	return read_all(db.get());
}

std::string first_difference(const Records &found, const Records &expected)
{
	auto f = found.begin();
	auto e = expected.begin();
	// Both maps are sorted, so they are walked in step. Found {a, c} against expected {a, b} gives
	// "lacks b"; swapped, it gives "holds b".
	for (; f != found.end() && e != expected.end(); ++f, ++e) {
		if (f->first != e->first)
			return f->first < e->first ? "holds " + printable(f->first) + ", which it should not"
						   : "lacks " + printable(e->first);
		if (f->second != e->second)
			return "holds " + printable(f->second, 16) + " under " + printable(f->first) + ", expected " +
				printable(e->second, 16);
	}
	if (f != found.end())
		return "holds " + printable(f->first) + ", which it should not";
	if (e != expected.end())
		return "lacks " + printable(e->first);
	return "";
}
