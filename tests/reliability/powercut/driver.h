// SPDX-License-Identifier: MIT
// What a workload calls: the library's calls on one database, each
// checked against the records it should hold and marked for the
// replayer, which learns from the marks when each call began, when it
// returned and what it did.  A result the records do not explain throws
// std::runtime_error.
#pragma once

#include "calls.h"
#include "log_format.h"

#include "../database_contents.h"

#include <ndbm.h>

#include <optional>
#include <string>

namespace powercut {

class Driver {
public:
	// file is the database's name as dbm_open takes it.
	explicit Driver(std::string file);
	~Driver();
	Driver(const Driver &) = delete;
	Driver &operator=(const Driver &) = delete;

	void create();         // O_RDWR | O_CREAT on a missing database
	void open();           // O_RDWR
	void open_truncate();  // O_RDWR | O_TRUNC
	void close();
	// Leaves the handle open, never to be closed, as a process that
	// crashed leaves its database: in write-ahead log mode, with its log.
	void abandon();
	// Opens a second, read-only handle, checks all it reads and closes it.
	void read_only_check();

	void store(const std::string &key, const std::string &data, int mode);
	void remove(const std::string &key);
	void sync();
	// Gives back the space of deleted records; the records stay as they are.
	void compact();

	// A group: begin, stores and deletes that return as they would alone,
	// then a commit that returns 0.
	void begin();
	void group_store(const std::string &key, const std::string &data, int mode);
	void group_remove(const std::string &key);
	void commit();
	// Ends a group that meets the file size limit: a store of data larger
	// than the database's log and file may grow fails, or the commit does;
	// then none of the group is there.
	void fail_group(const std::string &key, const std::string &data);

	// A walk on the handle, one step at a time; nothing at its end.
	std::optional<std::string> first_key();
	std::optional<std::string> next_key();

	const Records &records() const { return records_; }

private:
	void begin_call();
	void done_call(CallKind kind);
	void expect(bool ok, const std::string &what) const;
	void check_all(DBM *db, const Records &expected, const char *when) const;
	std::optional<std::string> walk_step(datum key);
	// A store or delete checked against the records now holds, which it
	// changes as the call did.
	void checked_store(Records &now, const std::string &key, const std::string &data, int mode);
	void checked_remove(Records &now, const std::string &key);
	static void apply(Records &records, const Effect &e);

	std::string file_;
	DBM *db_ = nullptr;
	Records records_;              // what the acknowledged calls left
	Records in_group_;             // what the group makes of them
	std::vector<Effect> effects_;  // of the call in progress
	uint64_t call_ = 0;
	MarkFunction mark_;
};

}  // namespace powercut
