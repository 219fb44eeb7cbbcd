// An ndbm handle on a database file in the shape of SqliteCeiling, so
// that one benchmark body drives both.
#pragma once

#include "records.h"

#include <ndbm.h>

#include <string>

class NdbmStore {
public:
	// Opens path+".db" for reading and writing.
	explicit NdbmStore(const std::string &path);
	~NdbmStore();
	NdbmStore(const NdbmStore &) = delete;
	NdbmStore &operator=(const NdbmStore &) = delete;

	// The size of the record's data, or -1 when there is none.
	long fetch(Key &key);
	// False when the key is there already.
	bool insert(Key &key, datum data);
	void replace(Key &key, datum data);
	// False when there was no such record.
	bool remove(Key &key);
	// Walks every key with dbm_firstkey and dbm_nextkey.
	std::size_t walk();

	void begin();
	void commit();

private:
	int store(Key &key, datum data, int flags);

	DBM *db_;
};
