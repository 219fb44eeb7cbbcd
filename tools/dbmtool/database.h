// An open ndbm database, closed when it goes out of scope.  Every failed
// call throws a Failure about the database's name, with the errno the
// library set.
#pragma once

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

	Database(const std::string &name, Access access);
	~Database();
	Database(const Database &) = delete;
	Database &operator=(const Database &) = delete;

	// The data stored under key, valid until the next call on the database.
	std::optional<std::string_view> fetch(std::string_view key);

	enum class Store {
		replace,  // over a record stored under the key
		insert,   // only where the key holds no record
	};

	// Returns false when an insert found key holding a record.
	bool store(std::string_view key, std::string_view data, Store mode);

	// Returns false when key holds no record.
	bool remove(std::string_view key);

	// Call visit(key) or visit(key, data) for every record, in walk order.
	// The views are valid during the call only.
	template <class Visit>
	void for_each_key(Visit visit);
	template <class Visit>
	void for_each(Visit visit);

	// Makes the stores that follow one transaction, ended by commit.
	void begin_transaction();
	void commit();

	const std::string &name() const { return name_; }

private:
	std::optional<std::string_view> first_key();
	std::optional<std::string_view> next_key();
	std::optional<std::string_view> key_or_end(datum key);
	[[noreturn]] void fail(int err) const;

	std::string name_;
	DBM *db_;
};

template <class Visit>
void Database::for_each_key(Visit visit)
{
	for (auto key = first_key(); key; key = next_key())
		visit(*key);
}

template <class Visit>
void Database::for_each(Visit visit)
{
	std::string key;
	for_each_key([&](std::string_view walked) {
		key.assign(walked);
		if (auto data = fetch(key))
			visit(std::string_view(key), *data);
	});
}
