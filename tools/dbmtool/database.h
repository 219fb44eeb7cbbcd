// SPDX-License-Identifier: MIT
// The database a command works on, and its undo.
//
// The command line names a database by its file (colours.db), by its
// ndbm name (colours, kept in colours.db) or by an engine's name, which
// is taken as it is.  DatabaseName asks the library what a name stands
// for (db_resolve), so that dbmtool knows no suffix, scheme or file name
// of any engine.
//
// Database is an open database; every failed call throws a Failure about
// it, with the errno the library set.  Undo: a command that may create
// the database (Access::write_or_create) builds one that does not exist
// yet staged (db_open_staged), apart from its name, where no other
// process sees it; finish() publishes it.  A Database destroyed before
// finish(), by a failure, a stop request or a refused store, undoes its
// open group and discards a staged database: the name is left as it
// was, whatever other processes did with it meanwhile, and no file is
// ever removed by its name.  On an engine without staged databases the
// database is created at once, and left, empty, by a command that fails.
//
// One snapshot: Access::snapshot opens the database read-only and holds
// a read group on it (db_begin(3)), in which every read sees the
// database as it was when the group began, while other processes read
// and write it as usual.  On an engine without read groups it opens the
// database for writing instead and holds a write group: there too every
// read sees one snapshot, on the engines that keep files, but other
// processes' writes wait for the group's end.  An etcd read group reads
// at the revision of its db_begin.
#pragma once

#include "engine_hints.h"

#include <ndbm/db.h>
#include <ndbm.h>

#include <optional>
#include <string>
#include <string_view>

struct DatabaseName {
	std::string given;   // as the command line gives it
	std::string ndbm;    // as dbm_open takes it
	std::string shown;   // in messages: the database's file, or the name as given
	std::string engine;  // the engine that serves it, as db_resolve names it
	bool has_file = false;
};

// Fails with exit status 3 and the message for err, the errno of an open
// or a salvage that found no database of the name: one that finds none
// but names a file or directory itself is said to be that, no database
// of this library.
[[noreturn]] void fail_to_find(const DatabaseName &name, int err, const HintContext &context = {});
// Fails with exit status 3 and the message for err about the database;
// EIO, on an engine that keeps a file, points to check and salvage.
[[noreturn]] void fail_damaged_or_errno(const DatabaseName &name, int err, const HintContext &context = {});

// What the command-line name given stands for.  A name that ends as the
// library names a database's file, such as colours.db, is that file when
// it exists or when the file the library would keep for the name does
// not (a new colours.db, not colours.db.db).
DatabaseName database_name(const std::string &given);

class Database {
public:
	enum class Access {
		read,             // the database must exist; it is opened read-only
		write,            // the database must exist
		write_or_create,  // the database is created, staged, when missing
		create_new,       // the database must not exist yet
		staged_new,       // the database must not exist yet; it is built staged
		// The database is built staged, and replaces the one of its
		// name, if any, in one step (DB_PUBLISH_REPLACE).
		staged_replacing,
		snapshot,  // the database must exist; read in one snapshot
		// A snapshot, never opened for writing: an engine without read
		// groups fails it (EPERM).
		snapshot_read_only,
	};

	// Opens the database.  Each call, the open included, waits up to
	// wait_seconds (5 when not given, the library's own) for another
	// process that is writing it.  On etcd, which has no locks, a wait
	// given is the deadline of each call, the open's included
	// (NDBM_ETCD_DEADLINE_MS for the open, db_set_wait after); none given
	// leaves the library's.
	Database(const DatabaseName &name, Access access, std::optional<double> wait_seconds);
	// Undoes what finish() did not end (see above) and closes.
	~Database();
	Database(const Database &) = delete;
	Database &operator=(const Database &) = delete;

	// Ends the work and closes the database: commits the open group,
	// publishes a staged database, and fails when what was changed could
	// not be made durable.  A command that changed the database finishes
	// it before it reports success.  Returns false, with nothing of the
	// staged database kept, when another process created the database
	// while it was staged; one staged to replace the name's fails instead
	// where the engine cannot replace a database in one step (ENOTSUP) or
	// the name holds a file that is no database (EEXIST).
	[[nodiscard]] bool finish();
	// finish() for a database opened so that it is never staged.
	void close();

	// Whether the database did not exist and is being built staged.
	bool staged() const { return staged_; }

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
	// for_each_key from the first key not below start: the walk begins
	// there where the engine can seek (db_seek), and at the first key,
	// passing over those below start, where it cannot.
	template <class Visit>
	void for_each_key_from(std::string_view start, Visit visit);

	// Makes the stores that follow one group, which finish() commits.
	void begin_group();

	void compact();
	struct db_info info();
	// The number of records: from the engine's figures, or by a walk
	// where the engine keeps none.
	uint64_t record_count();
	// Returns the errno db_check set, or 0 when the database is intact.
	int check();

	// The name messages give the database.
	const std::string &name() const { return name_.shown; }

private:
	DB *open(Access access);
	void set_wait();
	void begin_snapshot(Access access);
	DB *open_staged(bool over_one = false);
	DB *open_replacement();
	[[noreturn]] void fail_cannot_replace() const;
	DB *open_or_stage();
	DB *open_waiting(int flags);
	std::optional<std::string_view> first_key();
	std::optional<std::string_view> next_key();
	// The first key not below start; nullopt past the last key, and
	// when the engine cannot seek, with *sought false.
	std::optional<std::string_view> seek(std::string_view start, bool *sought);
	std::optional<std::string_view> key_or_end(datum key);
	[[noreturn]] void fail(int err) const { fail(err, hint_context()); }
	[[noreturn]] void fail(int err, const HintContext &context) const;
	HintContext hint_context() const;
	[[noreturn]] void fail_open(int err) const;
	[[noreturn]] void fail_opened(int err);

	DatabaseName name_;
	double wait_seconds_;
	bool wait_given_;  // --wait was given
	bool staged_ = false;
	bool replacing_ = false;  // the staged database is to replace the name's
	bool in_group_ = false;
	size_t record_bytes_ = 0;  // of the store or delete made last
	DB *db_ = nullptr;
};

template <class Visit>
void Database::for_each_key(Visit visit)
{
	for (auto key = first_key(); key; key = next_key())
		if (!visit(*key))
			return;
}

template <class Visit>
void Database::for_each_key_from(std::string_view start, Visit visit)
{
	bool sought = true;
	for (auto key = seek(start, &sought); key; key = next_key())
		if (!visit(*key))
			return;
	if (!sought)
		for_each_key([&](std::string_view key) { return key < start || visit(key); });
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
