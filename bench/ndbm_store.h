// SPDX-License-Identifier: MIT
// An ndbm handle on a database file.  Its public functions, but for the
// constructor and walk_first_keys, are the shape every store of the
// benchmarks has (contenders.h lists them), so that one benchmark body
// drives them all; each store's header says only where it differs.
#pragma once

#include "records.h"

#include <fcntl.h>
#include <ndbm.h>

#include <string>

class NdbmStore {
public:
	// Opens path+".db" with the flags of open(2): for reading and
	// writing, and creating or emptying it when the flags ask.
	explicit NdbmStore(const std::string &path, int open_flags = O_RDWR);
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
	// Walk every key with dbm_firstkey and dbm_nextkey and return the
	// number of keys met.
	std::size_t walk_keys();
	// As walk_keys, with a dbm_fetch of each key the walk returns: the
	// loop of a client that reads the whole database.
	std::size_t walk_with_data();
	// Starts a walk and takes up to n keys, leaving the walk where it is.
	void walk_first_keys(std::size_t n);

	// Groups the stores and deletes until commit into one transaction.
	void begin();
	void commit();
	// The handle's sync slot: every store so far durable.
	void sync();

private:
	int store(Key &key, datum data, int flags);

	DBM *db_;
};
