#include "ndbm_store.h"

#include <ndbm/db.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>

namespace {

[[noreturn]] void fail(const char *what)
{
	throw std::runtime_error(std::string("ndbm: ") + what + ": " + std::strerror(errno));
}

}  // namespace

NdbmStore::NdbmStore(const std::string &path) : db_(dbm_open(path.c_str(), O_RDWR, 0))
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
	return data.dptr != nullptr ? static_cast<long>(data.dsize) : -1;
}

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
	int status = dbm_delete(db_, key.as_datum());
	if (status < 0)
		fail("delete");
	return status == 0;
}

std::size_t NdbmStore::walk()
{
	std::size_t keys = 0;
	for (datum key = dbm_firstkey(db_); key.dptr != nullptr; key = dbm_nextkey(db_))
		++keys;
	if (dbm_error(db_))
		fail("walk");
	return keys;
}

void NdbmStore::begin()
{
	if (db_file_begin(db_) != 0)
		fail("begin");
}

void NdbmStore::commit()
{
	if (db_file_commit(db_) != 0)
		fail("commit");
}

int NdbmStore::store(Key &key, datum data, int flags)
{
	int status = dbm_store(db_, key.as_datum(), data, flags);
	if (status < 0)
		fail("store");
	return status;
}
