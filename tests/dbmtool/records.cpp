// SPDX-License-Identifier: MIT
#include "records.h"

#include "../support/dbm_handle.h"

#include <ndbm.h>

#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace {

// Makes and reads whole databases through the ndbm calls, throwing on failure so that a test never
// goes on with half its records.
DbmHandle open_database(const std::string &file, int flags)
{
	DbmHandle db(dbm_open(file.c_str(), flags, 0644));
	if (!db)
		throw std::runtime_error("dbm_open failed on " + file);
	return db;
}

}  // namespace

// O_EXCL makes an existing database an error, so records is all it holds.
void make_database(const std::string &file, const Records &records)
{
	DbmHandle db = open_database(file, O_RDWR | O_CREAT | O_EXCL);
	for (const auto &[key, data] : records)
		if (dbm_store(db.get(), as_datum(key), as_datum(data), DBM_INSERT) != 0)
			throw std::runtime_error("dbm_store failed on " + file);
}

Records read_database(const std::string &file)
{
	DbmHandle db = open_database(file, O_RDONLY);
	Records records;
	for (datum key = dbm_firstkey(db.get()); key.dptr != nullptr; key = dbm_nextkey(db.get())) {
		// Copied before the fetch, since a later ndbm call may reuse the memory a datum points to.
		std::string k = as_string(key);
		datum data = dbm_fetch(db.get(), as_datum(k));
		if (data.dptr == nullptr)
			throw std::runtime_error("dbm_fetch failed on " + file);
		records[k] = as_string(data);
	}
	// A null key ends the walk on failure as well as after the last record; dbm_error tells them
	// apart.
	if (dbm_error(db.get()))
		throw std::runtime_error("walking " + file + " failed");
	return records;
}
