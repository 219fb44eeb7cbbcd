// SPDX-License-Identifier: MIT
// LMDB through its own API, in the shape of NdbmStore.  Committed
// writes survive kill -9 of the process: the environment is opened with
// MDB_NOSYNC and without MDB_WRITEMAP, so a commit returns once its pages
// and its meta page are written to the file with write(2), in the kernel's
// page cache, but nothing is synced.  A power cut may lose the recent
// commits, and on a file system that does not keep the order of writes
// it may damage the database.
#pragma once

#include "records.h"

#include <lmdb.h>

#include <memory>
#include <string>

class LmdbStore {
public:
	// Opens, or creates, the database file at path (no lock directory: the
	// lock file is path + "-lock").
	explicit LmdbStore(const std::string &path);

	// Each fetch is its own read transaction, renewed from one kept
	// handle.
	long fetch(Key &key);
	bool insert(Key &key, datum data);
	void replace(Key &key, datum data);
	bool remove(Key &key);

	// Each walk is one cursor in one read transaction.
	std::size_t walk_keys();
	std::size_t walk_with_data();

	void begin();
	void commit();

private:
	struct EnvClose {
		void operator()(MDB_env *env) const noexcept { mdb_env_close(env); }
	};
	struct TxnAbort {
		void operator()(MDB_txn *txn) const noexcept { mdb_txn_abort(txn); }
	};
	using Txn = std::unique_ptr<MDB_txn, TxnAbort>;

	// Runs write on the open transaction, or on one of its own that it
	// commits; write returns an LMDB result code.
	template <class Write>
	int write(Write &&write);
	std::size_t walk(bool with_data);

	std::unique_ptr<MDB_env, EnvClose> env_;
	MDB_dbi dbi_ = 0;
	Txn reader_;  // reset between reads
	Txn writer_;  // between begin and commit
};
