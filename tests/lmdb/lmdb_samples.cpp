// SPDX-License-Identifier: MIT
#include "lmdb_samples.h"

#include "lmdb_test_files.h"
#include "../reliability/database_contents.h"
#include "../reliability/records.h"
#include "../support/dbm_handle.h"
#include "../support/file_bytes.h"

#include <ndbm/db.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <unistd.h>

namespace {

// The text before the padding is 10 bytes ("key 00042 " for 42), which with 150 'k's makes 160.
// The leading zeros keep byte order equal to number order up to 99999.
std::string sample_key(int i)
{
	char number[16];
	std::snprintf(number, sizeof number, "key %05d ", i);
	return number + std::string(150, 'k');
}

// The message takes its reason from errno, so ok has to come straight from the call being judged,
// with nothing in between that could change errno.
void must(bool ok, const char *what)
{
	if (!ok)
		throw std::runtime_error(std::string("making a sample: ") + what + ": " + std::strerror(errno));
}

void store(DBM *db, const std::string &key, const std::string &data)
{
	must(dbm_store(db, as_datum(key), as_datum(data), DBM_REPLACE) == 0, "dbm_store");
}

// Runs body inside one group.
template <class Body>
void in_group(DBM *db, Body &&body)
{
	// When body throws, the commit is skipped and the exception goes on to the caller.
	must(db_begin(db) == 0, "db_begin");
	body();
	must(db_commit(db) == 0, "db_commit");
}

// The single stores at the end begin with one new key, number shape.records, and then replace
// every 97th: with 1,200 records and 9 stores, key 1200 is added and 97, 194 and so on up to 776
// are replaced.
void fill(DBM *db, const SampleShape &shape)
{
	in_group(db, [&] {
		for (int i = 0; i < shape.records; i++)
			store(db, sample_key(i), tagged_bytes(static_cast<uint64_t>(i), 16));
		// Four long keys come out at 1,201, 1,200, 1,199 and 1,198 bytes, alike in their first
		// 1,197.
		for (int i = 0; i < shape.long_keys; i++)
			store(db, std::string(1200 - i, 'L') + std::to_string(i),
				tagged_bytes(static_cast<uint64_t>(i), 40));
	});
	if (shape.large_records > 0) {
		in_group(db, [&] {
			for (int i = 0; i < shape.large_records; i++)
				store(db, "large " + std::to_string(i), tagged_bytes(static_cast<uint64_t>(i), 6000));
		});
		in_group(db, [&] {
			// Takes every second record: 3 deletes remove large 0, 2 and 4. The last number, 2 *
			// (large_deleted - 1), must stay below large_records, or there is no such record to
			// delete.
			for (int i = 0; i < shape.large_deleted; i++)
				must(dbm_delete(db, as_datum("large " + std::to_string(2 * i))) == 0, "dbm_delete");
		});
	}
	if (shape.big_bytes > 0)
		store(db, "big", tagged_bytes(1, shape.big_bytes));
	// One transaction each, so that the last ones leave lists of free pages.
	for (int i = 0; i < shape.single_stores; i++)
		store(db, sample_key(i == 0 ? shape.records : i * 97), tagged_bytes(static_cast<uint64_t>(i) + 7, 16));
}

// Replaces beside a handle whose walk holds the snapshot before them, so
// that LMDB reuses none of the pages they free.
void store_beside_a_reader(DBM *db, const std::string &name, const SampleShape &shape)
{
	// Has to outlive the loop below: closing it would give up the snapshot and let the freed pages
	// be reused.
	DbmHandle reader = open_dbm(name, O_RDONLY);
	must(reader != nullptr && dbm_firstkey(reader.get()).dptr != nullptr, "a walk's first step");
	// The keys wrap round after shape.records stores, so that count must not be 0 here.
	for (int i = 0; i < shape.held_stores; i++)
		store(db, sample_key(i % shape.records), tagged_bytes(static_cast<uint64_t>(i) + 11, 16));
}

std::string failed(const char *what)
{
	return std::string(what) + " failed: " + std::strerror(errno);
}

// A store (data given) or delete of key, and the walk after it, which must
// find expected changed by it and nothing else.
std::string change(DBM *db, Records &expected, const std::string &key, const std::optional<std::string> &data)
{
	errno = 0;
	int status = data ? dbm_store(db, as_datum(key), as_datum(*data), DBM_REPLACE) : dbm_delete(db, as_datum(key));
	if (status != 0)
		return failed(data ? "a store" : "a delete");
	// expected belongs to the caller and changes only after the call succeeded, so each later walk
	// also checks all the earlier changes.
	if (data)
		expected[key] = *data;
	else
		expected.erase(key);
	std::optional<Records> found = read_all(db);
	if (!found)
		return failed("the walk after a change");
	std::string difference = first_difference(*found, expected);
	return difference.empty()
		? ""
		: std::string("after a ") + (data ? "store" : "delete") + " the database " + difference;
}

// Stores before the first key and after the last (one in an overflow
// run), replaces the first record, deletes one from the middle and the
// new ones again.
std::string use_sound(DBM *db)
{
	std::optional<Records> records = read_all(db);
	if (!records)
		return failed("a walk");
	std::vector<std::pair<std::string, std::optional<std::string>>> changes = {
		{"", std::string("before every key")},
		{std::string(3, '\xff'), std::string(7000, 'z')},
	};
	// An empty database has no first or middle record and gets only the two new keys. With 1,205
	// records the middle is index 602; with a single one, the record just replaced is the one
	// deleted.
	if (!records->empty()) {
		changes.push_back({records->begin()->first, std::string("replaced")});
		changes.push_back(
			{std::next(records->begin(), static_cast<long>(records->size() / 2))->first, std::nullopt});
	}
	// Without these deletes the two added keys would stay in the file.
	changes.push_back({"", std::nullopt});
	changes.push_back({std::string(3, '\xff'), std::nullopt});
	for (const auto &[key, data] : changes)
		if (std::string problem = change(db, *records, key, data); !problem.empty())
			return problem;
	errno = 0;
	return db_check(db) == 0 ? "" : failed("db_check after the changes");
}

}  // namespace

std::string sample_database(const TempDir &dir, const SampleShape &shape)
{
	{
		// The inner scope closes the handle before the file is read below.
		DbmHandle db = open_dbm(lmdb_name(dir));
		must(db != nullptr, "dbm_open");
		fill(db.get(), shape);
		if (shape.held_stores > 0)
			store_beside_a_reader(db.get(), lmdb_name(dir), shape);
	}
	std::string bytes = read_file(dir / "db.db");
	unlink((dir / "db.db").c_str());
	// With both files gone, the same dir can serve for another sample.
	unlink((dir / "db.db-lock").c_str());
	return bytes;
}

std::string use_database(const std::string &name)
{
	errno = 0;
	DbmHandle db = open_dbm(name, O_RDWR, 0644);
	if (db == nullptr) {
		if (errno == EIO)
			return "refused";
		return errno == EINVAL ? "foreign" : failed("dbm_open");
	}
	errno = 0;
	if (db_check(db.get()) != 0) {
		return errno == EIO ? "damaged" : failed("db_check");
	}
	// This changes the file: after "sound" its first record holds other data and its middle one is
	// gone, so a second use does not start from the same bytes.
	std::string problem = use_sound(db.get());
	return problem.empty() ? "sound" : "db_check passed, then " + problem;
}
