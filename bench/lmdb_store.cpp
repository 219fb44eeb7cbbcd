// SPDX-License-Identifier: MIT
#include "lmdb_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <stdexcept>

namespace {

// MDB_NOTFOUND and MDB_KEYEXIST throw here as well, so callers that take them for an answer test
// for them first.
void check(int rc, const char *what)
{
	if (rc != MDB_SUCCESS)
		throw std::runtime_error(std::string("lmdb: ") + what + ": " + mdb_strerror(rc));
}

MDB_val value_of(Key &key) noexcept
{
	return MDB_val{key_size, key.bytes};
}

MDB_val value_of(datum data) noexcept
{
	return MDB_val{data.dsize, data.dptr};
}

// Room for a database of the benchmarks to grow to: four times the
// file, at least 1 GiB, and 16 GiB for a new one, which make_database
// fills (only what is written takes room in the file).  Kept small
// enough for valgrind's address space.
std::size_t map_bytes(const std::string &path)
{
	struct stat st {};
	if (stat(path.c_str(), &st) != 0 || st.st_size == 0)
		return std::size_t{16} << 30;
	// A file of 100 MiB gets 1 GiB, one of 1 GiB gets 4 GiB.
	return std::max(std::size_t{1} << 30, 4 * static_cast<std::size_t>(st.st_size));
}

}  // namespace

LmdbStore::LmdbStore(const std::string &path, LmdbSync sync)
{
	MDB_env *env = nullptr;
	check(mdb_env_create(&env), "create");
	env_.reset(env);
	check(mdb_env_set_mapsize(env, map_bytes(path)), "map size");
	unsigned flags = MDB_NOSUBDIR | (sync == LmdbSync::nosync ? MDB_NOSYNC : MDB_NOMETASYNC);
	check(mdb_env_open(env, path.c_str(), flags, 0644), "open");
	MDB_txn *txn = nullptr;
	check(mdb_txn_begin(env, nullptr, 0, &txn), "begin");
	Txn opening(txn);
	check(mdb_dbi_open(txn, nullptr, 0, &dbi_), "open the database");
	// The commit keeps dbi_ valid for later transactions. It frees the transaction even when it
	// fails, so opening lets go of it first and cannot abort it again.
	check(mdb_txn_commit(opening.release()), "commit");
	check(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), "begin reading");
	reader_.reset(txn);
	// The reset keeps the handle but gives up its snapshot, which would otherwise stop writers
	// from reusing freed pages; each read renews it first.
	mdb_txn_reset(txn);
}

long LmdbStore::fetch(Key &key)
{
	check(mdb_txn_renew(reader_.get()), "renew");
	MDB_val k = value_of(key), data;
	int rc = mdb_get(reader_.get(), dbi_, &k, &data);
	// The data lies in the map and is valid only until the reset, so it is read before it. The
	// check of rc waits until after the reset, so that a throw leaves reader_ ready to renew.
	if (rc == MDB_SUCCESS)
		read_bytes(data.mv_data, data.mv_size);
	mdb_txn_reset(reader_.get());
	if (rc == MDB_NOTFOUND)
		return -1;
	check(rc, "get");
	return static_cast<long>(data.mv_size);
}

template <class Write>
int LmdbStore::write(Write &&write)
{
	// LMDB allows one write transaction at a time, so a second one begun inside a group would wait
	// for itself.
	if (writer_)
		return write(writer_.get());
	MDB_txn *txn = nullptr;
	check(mdb_txn_begin(env_.get(), nullptr, 0, &txn), "begin");
	Txn own(txn);
	int rc = write(txn);
	// With any other code, MDB_KEYEXIST and MDB_NOTFOUND included, own aborts the transaction on
	// return.
	if (rc == MDB_SUCCESS)
		check(mdb_txn_commit(own.release()), "commit");
	return rc;
}

bool LmdbStore::insert(Key &key, datum data)
{
	int rc = write([&](MDB_txn *txn) {
		MDB_val k = value_of(key), d = value_of(data);
		return mdb_put(txn, dbi_, &k, &d, MDB_NOOVERWRITE);
	});
	if (rc == MDB_KEYEXIST)
		return false;
	check(rc, "put");
	return true;
}

void LmdbStore::replace(Key &key, datum data)
{
	check(write([&](MDB_txn *txn) {
		MDB_val k = value_of(key), d = value_of(data);
		return mdb_put(txn, dbi_, &k, &d, 0);
	}),
		"put");
}

bool LmdbStore::remove(Key &key)
{
	int rc = write([&](MDB_txn *txn) {
		MDB_val k = value_of(key);
		return mdb_del(txn, dbi_, &k, nullptr);
	});
	if (rc == MDB_NOTFOUND)
		return false;
	check(rc, "del");
	return true;
}

std::size_t LmdbStore::walk(bool with_data)
{
	check(mdb_txn_renew(reader_.get()), "renew");
	MDB_cursor *cursor = nullptr;
	int rc = mdb_cursor_open(reader_.get(), dbi_, &cursor);
	std::size_t keys = 0;
	if (rc == MDB_SUCCESS) {
		MDB_val k, data;
		for (rc = mdb_cursor_get(cursor, &k, &data, MDB_FIRST); rc == MDB_SUCCESS;
			rc = mdb_cursor_get(cursor, &k, &data, MDB_NEXT)) {
			if (k.mv_data == nullptr || (with_data && data.mv_data == nullptr))
				break;
			++keys;
		}
		mdb_cursor_close(cursor);
	}
	mdb_txn_reset(reader_.get());
	// A full walk ends with MDB_NOTFOUND, which an empty database gives at once. rc is still
	// MDB_SUCCESS only after the break on a null pointer, reported as MDB_CORRUPTED.
	if (rc != MDB_NOTFOUND)
		check(rc == MDB_SUCCESS ? MDB_CORRUPTED : rc, "walk");
	return keys;
}

std::size_t LmdbStore::walk_keys()
{
	return walk(false);
}

std::size_t LmdbStore::walk_with_data()
{
	return walk(true);
}

void LmdbStore::begin()
{
	MDB_txn *txn = nullptr;
	check(mdb_txn_begin(env_.get(), nullptr, 0, &txn), "begin");
	writer_.reset(txn);
}

void LmdbStore::commit()
{
	// release empties writer_ even if the commit fails, so the next update begins its own
	// transaction.
	check(mdb_txn_commit(writer_.release()), "commit");
}

void LmdbStore::sync()
{
	// The 1 forces the flush, which LMDB would skip in an environment opened with MDB_NOSYNC.
	check(mdb_env_sync(env_.get(), 1), "sync");
}
