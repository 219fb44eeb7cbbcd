// SPDX-License-Identifier: MIT
// An open database, closed when it goes out of scope.  Every failed call
// throws a Failure about the database's file, with the errno the library
// set.
#pragma once

#include <ndbm/db.h>
#include <ndbm.h>

#include <optional>
#include <string>
#include <string_view>

class Database {
public:
	enum class Access {
		read,            // the database must exist; it is opened read-only
		write,           // the database must exist
		write_creating,  // the database is created when missing
		create_new,      // the database must not exist yet
	};

	// Opens the database file at path.  Each call, the open included,
	// waits up to wait_seconds for another process that is writing it.
	Database(const std::string &path, Access access, double wait_seconds);
	~Database();
	Database(const Database &) = delete;

	// Closes the database, failing when what it last changed could not be
	// made durable; a command that changed it closes it so before it
	// reports success.
	void close();
	Database &operator=(const Database &) = delete;

	// The data stored under key, valid until the next call on the database.
	std::optional<std::string_view> fetch(std::string_view key);

	enum class Store {
		replace,  // whatever the key holds
		insert,   // only where the key holds no record
	};

	// Returns false when an insert found key holding a record.
	bool store(std::string_view key, std::string_view data, Store mode);

	// Returns false when key holds no record.
	bool remove(std::string_view key);

	// Call visit(key) or visit(key, data) for every record, in key order,
	// until visit returns false.  The views are valid during the call only.
	template <class Visit>
	void for_each_key(Visit visit);
	template <class Visit>
	void for_each(Visit visit);

	// Makes the stores that follow one transaction, ended by commit or
	// by undo.
	void begin_transaction();
	void commit();
	// Undoes the transaction and closes the database; a database this
	// object created is removed.  No call may follow.
	void undo() noexcept;

	void compact();
	struct db_info info();
	// The number of records: from the engine's figures, or by a walk
	// where the engine keeps none.
	uint64_t record_count();
	// Returns the errno db_check set, or 0 when the database is intact.
	int check();

	const std::string &path() const { return path_; }
	// Whether this object's open made the database.
	bool created() const { return created_; }

private:
	std::optional<std::string_view> first_key();
	std::optional<std::string_view> next_key();
	std::optional<std::string_view> key_or_end(datum key);
	[[noreturn]] void fail(int err) const;

	std::string path_;
	double wait_seconds_;
	bool created_ = false;
	DB *db_ = nullptr;
};

// A transaction that is undone unless it is committed.
class Transaction {
public:
	explicit Transaction(Database &db) : db_(db) { db_.begin_transaction(); }
	~Transaction()
	{
		if (!committed_)
			db_.undo();
	}
	Transaction(const Transaction &) = delete;
	Transaction &operator=(const Transaction &) = delete;

	void commit()
	{
		db_.commit();
		committed_ = true;
	}

private:
	Database &db_;
	bool committed_ = false;
};

template <class Visit>
void Database::for_each_key(Visit visit)
{
	for (auto key = first_key(); key; key = next_key())
		if (!visit(*key))
			return;
}

template <class Visit>
void Database::for_each(Visit visit)
{
	std::string key;
	for_each_key([&](std::string_view walked) {
		key.assign(walked);
		auto data = fetch(key);
		return !data || visit(std::string_view(key), *data);
	});
}
