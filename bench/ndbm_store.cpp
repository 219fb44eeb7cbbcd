// SPDX-License-Identifier: MIT
#include "ndbm_store.h"

#include <ndbm/db.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace {

[[noreturn]] void fail(const char *what)
{
	throw std::runtime_error(std::string("ndbm: ") + what + ": " + std::strerror(errno));
}

}  // namespace

NdbmStore::NdbmStore(const std::string &path, int open_flags) : db_(dbm_open(path.c_str(), open_flags, 0644))
{
	if (db_ == nullptr)
		fail("open");
}

NdbmStore::~NdbmStore()
{
	dbm_close(db_);
}

long NdbmStore::fetch(Key &key)
{
	datum data = dbm_fetch(db_, key.as_datum());
	if (data.dptr == nullptr)
		return -1;
	read_bytes(data.dptr, static_cast<std::size_t>(data.dsize));
	return static_cast<long>(data.dsize);
}

// dbm_store returns 1 when DBM_INSERT finds the key there; store has already thrown on a failure.
bool NdbmStore::insert(Key &key, datum data)
{
	return store(key, data, DBM_INSERT) == 0;
}

void NdbmStore::replace(Key &key, datum data)
{
	store(key, data, DBM_REPLACE);
}

bool NdbmStore::remove(Key &key)
{
	// 0 means deleted, a positive status that there was no such key, a negative one a failure.
	int status = dbm_delete(db_, key.as_datum());
	if (status < 0)
		fail("delete");
	return status == 0;
}

std::size_t NdbmStore::walk_keys()
{
	std::size_t keys = 0;
	for (datum key = dbm_firstkey(db_); key.dptr != nullptr; key = dbm_nextkey(db_))
		++keys;
	// A null key ends the loop both after the last key and on an error; dbm_error tells them
	// apart.
	if (dbm_error(db_))
		fail("walk");
	return keys;
}

std::size_t NdbmStore::walk_with_data()
{
	std::size_t keys = 0;
	for (datum key = dbm_firstkey(db_); key.dptr != nullptr; key = dbm_nextkey(db_)) {
		// The walk has just returned this key, so a fetch that finds nothing counts as a failure,
		// not as a missing record.
		if (dbm_fetch(db_, key).dptr == nullptr)
			fail("fetch of a walked key");
		++keys;
	}
	if (dbm_error(db_))
		fail("walk");
	return keys;
}

void NdbmStore::walk_first_keys(std::size_t n)
{
	datum key = dbm_firstkey(db_);
	// dbm_firstkey has taken the first key, so i starts at 1: n = 3 makes two dbm_nextkey calls,
	// or fewer if the keys run out.
	for (std::size_t i = 1; i < n && key.dptr != nullptr; ++i)
		key = dbm_nextkey(db_);
	if (dbm_error(db_))
		fail("walk");
}

void NdbmStore::begin()
{
	if (db_begin(db_) != 0)
		fail("begin");
}

void NdbmStore::commit()
{
	if (db_commit(db_) != 0)
		fail("commit");
}

void NdbmStore::sync()
{
	if (db_->sync(db_, 0) != 0)
		fail("sync");
}

int NdbmStore::store(Key &key, datum data, int flags)
{
	int status = dbm_store(db_, key.as_datum(), data, flags);
	if (status < 0)
		fail("store");
	return status;
}
