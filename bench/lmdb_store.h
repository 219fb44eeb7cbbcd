// SPDX-License-Identifier: MIT
// LMDB through its own API, in the shape of NdbmStore, without
// MDB_WRITEMAP, at one of two sync disciplines.  LmdbSync::nometasync,
// what the LMDB engine opens with (MDB_NOMETASYNC): a commit writes its
// pages, syncs them and writes its meta page before it returns, so it
// survives kill -9, and a power cut loses at most the last commit and
// never damages the database; sync() (mdb_env_sync) makes the last one
// durable too.  LmdbSync::nosync (MDB_NOSYNC): a commit returns once its
// pages and meta page are written into the kernel's page cache, nothing
// synced; it survives kill -9, but a power cut may lose the recent
// commits and, on a file system that does not keep the order of writes,
// damage the database (LMDB's documentation of MDB_NOSYNC): it does not
// keep the promise the other contenders keep, and is measured beside
// them only to show what a sync per commit costs.
#pragma once

#include "records.h"

#include <lmdb.h>

#include <memory>
#include <string>

enum class LmdbSync { nometasync, nosync };

class LmdbStore {
public:
	// Opens, or creates, the database file at path (no lock directory: the
	// lock file is path + "-lock").
	explicit LmdbStore(const std::string &path, LmdbSync sync = LmdbSync::nometasync);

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
	// Makes every commit so far durable: mdb_env_sync.
	void sync();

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
