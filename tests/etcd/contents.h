// SPDX-License-Identifier: MIT
// The records a walk of a handle gives, each fetched as the walk goes;
// a key the walk gives twice, or a walk that fails, fails the test.
#pragma once

#include "../support/dbm_handle.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

inline std::map<std::string, std::string> contents(DBM *db)
{
	std::map<std::string, std::string> out;
	dbm_clearerr(db);
	for (datum k = dbm_firstkey(db); k.dptr != nullptr; k = dbm_nextkey(db)) {
		std::string key = as_string(k);
		EXPECT_EQ(out.count(key), 0u) << "the walk repeats a key";
		out[key] = as_string(dbm_fetch(db, k));
	}
	EXPECT_EQ(dbm_error(db), 0) << std::strerror(errno);
	return out;
}
