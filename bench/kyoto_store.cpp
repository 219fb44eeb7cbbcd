// SPDX-License-Identifier: MIT
#include "kyoto_store.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace {

// Room for the largest data of the benchmarks.
constexpr std::size_t data_room = 1 << 16;

}  // namespace

// data_ gets its 65,536 bytes once, here, and every fetch copies into that same buffer.
KyotoStore::KyotoStore(const std::string &path) : data_(data_room)
{
	using kyotocabinet::HashDB;
	if (!db_.open(path, HashDB::OWRITER | HashDB::OCREATE))
		fail("open");
}

KyotoStore::~KyotoStore()
{
	db_.close();
}

void KyotoStore::fail(const char *what)
{
	throw std::runtime_error(std::string("kyotocabinet: ") + what + ": " + db_.error().message());
}

// Returns what get returns: the full size of the data, or -1 when there is no record. Data longer
// than data_ is cut to the buffer, so a record of 70,000 bytes returns 70,000 while 65,536 bytes
// are read.
long KyotoStore::fetch(Key &key)
{
	int32_t size = db_.get(key.bytes, key_size, data_.data(), data_.size());
	if (size < 0 && db_.error() != kyotocabinet::BasicDB::Error::NOREC)
		fail("get");
	if (size > 0)
		read_bytes(data_.data(), std::min(static_cast<std::size_t>(size), data_.size()));
	return size;
}

template <class Update>
bool KyotoStore::transaction(Update &&update)
{
	// Kyoto Cabinet runs one transaction at a time and begin_transaction waits for the running one
	// to end, so beginning another inside a group would never return.
	if (in_group_)
		return update();
	if (!db_.begin_transaction(true))
		fail("begin");
	bool changed = update();
	if (!db_.end_transaction(true))
		fail("commit");
	return changed;
}

bool KyotoStore::insert(Key &key, datum data)
{
	return transaction([&] {
		if (db_.add(key.bytes, key_size, static_cast<const char *>(data.dptr), data.dsize))
			return true;
		// DUPREC is add's refusal of a key already there: an answer, not a failure.
		if (db_.error() != kyotocabinet::BasicDB::Error::DUPREC)
			fail("add");
		return false;
	});
}

void KyotoStore::replace(Key &key, datum data)
{
	transaction([&] {
		if (!db_.set(key.bytes, key_size, static_cast<const char *>(data.dptr), data.dsize))
			fail("set");
		return true;
	});
}

bool KyotoStore::remove(Key &key)
{
	return transaction([&] {
		if (db_.remove(key.bytes, key_size))
			return true;
		if (db_.error() != kyotocabinet::BasicDB::Error::NOREC)
			fail("remove");
		return false;
	});
}

std::size_t KyotoStore::walk(bool with_data)
{
	std::unique_ptr<kyotocabinet::HashDB::Cursor> cursor(db_.cursor());
	std::size_t keys = 0;
	if (!cursor->jump()) {
		if (db_.error() != kyotocabinet::BasicDB::Error::NOREC)
			fail("jump");
		return 0;
	}
	for (;;) {
		std::size_t key_bytes = 0, data_bytes = 0;
		const char *data = nullptr;
		// The last argument, true, moves the cursor on after the read, so the loop takes no step
		// of its own.
		char *key = with_data ? cursor->get(&key_bytes, &data, &data_bytes, true)
				      : cursor->get_key(&key_bytes, true);
		if (key == nullptr)
			break;
		delete[] key;  // the data, when read, shares the key's buffer
		++keys;
	}
	// A null key means either the end of the records, which sets NOREC, or a failure.
	if (db_.error() != kyotocabinet::BasicDB::Error::NOREC)
		fail("walk");
	return keys;
}

std::size_t KyotoStore::walk_keys()
{
	return walk(false);
}

std::size_t KyotoStore::walk_with_data()
{
	return walk(true);
}

void KyotoStore::begin()
{
	if (!db_.begin_transaction(false))
		fail("begin");
	in_group_ = true;
}

void KyotoStore::commit()
{
	// Cleared before anything can throw, so that later updates do not count on a group whose
	// commit failed.
	in_group_ = false;
	if (!db_.end_transaction(true) || !db_.synchronize(true))
		fail("commit");
}

void KyotoStore::sync()
{
	if (!db_.synchronize(true))
		fail("sync");
}
