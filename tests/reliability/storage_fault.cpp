// SPDX-License-Identifier: MIT
#include "storage_fault.h"

#include "bounded_child.h"

#include "database_contents.h"
#include "printable.h"
#include "../support/dbm_handle.h"
#include "records.h"

#include <ndbm/db.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <vector>

namespace {

// Drives a database through a storage fault in two scenarios and reports what went wrong as text,
// an empty string meaning success. Story keeps a model of the acknowledged records beside its
// handle; its steps run in a fixed order, before the fault, on the failing storage and after
// relief, and compare the database with the model in between. The second scenario runs a group in
// a child process that kills itself, and the parent then compares the file with the records stored
// before the group. Both arm the fault only after their base records are in.
constexpr int fill_limit = 5000;

// A step that returns false has put the reason in problem_, which run hands back at the first
// failure. The fault and the figures are held by reference and must outlive the object.
class Story {
public:
	Story(const std::string &file, const StorageFault &fault, StorageFaultFigures &figures)
	    : file_(file), fault_(fault), figures_(figures)
	{}

	std::string run()
	{
		// O_CREAT without O_TRUNC keeps what a file already holds, while model_ starts empty, so
		// the file must not have records yet.
		db_.reset(dbm_open(file_.c_str(), O_RDWR | O_CREAT, 0644));
		if (db_ == nullptr)
			return why("dbm_open");
		for (int i = 0; i < 100; i++)
			if (!store("base" + std::to_string(i), 100 + i, true))
				return problem_;
		if (std::string armed = fault_.arm(); !armed.empty())
			return armed;
		if (!fill())
			return problem_;
		// The keys so far are all distinct, so the size counts stores: if fill40 is the first to
		// fail, this is 100 + 40 = 140.
		figures_.stored_before = model_.size();
		if (!matches(db_.get(), "the handle that met the fault"))
			return problem_;
		// base0, base3 and so on up to base27 are deleted, ten in all, and the other twenty turns
		// store new keys.
		for (int i = 0; i < 30; i++) {
			bool ok = i % 3 == 0 ? remove("base" + std::to_string(i))
					     : store("after" + std::to_string(i), 200 + i, false);
			if (!ok)
				return problem_;
		}
		if (!group() || !matches(db_.get(), "the handle after the group"))
			return problem_;
		// The handle that met the fault goes first, so the checks below depend on what a fresh
		// open finds in the file.
		db_.reset();
		if (!reopened_matches(O_RDONLY, "a read-only handle on the failing storage", true) ||
			!reopened_matches(O_RDWR, "a read-write handle on the failing storage", true))
			return problem_;
		if (std::string relieved = fault_.relieve(); !relieved.empty())
			return relieved;
		if (!reopened_matches(O_RDWR, "a handle once there is room again", false))
			return problem_;
		db_.reset(dbm_open(file_.c_str(), O_RDWR, 0));
		if (db_ == nullptr)
			return why("dbm_open once there is room again");
		for (int i = 0; i < 20; i++)
			if (!store("room" + std::to_string(i), 300 + i, true))
				return problem_;
		db_.reset();
		return reopened_matches(O_RDONLY, "the last reopen", false) ? "" : problem_;
	}

private:
	// A store that must work when must_work; else it may fail cleanly.
	bool store(const std::string &key, uint64_t tag, bool must_work, size_t size = 300)
	{
		std::string data = tagged_bytes(tag, size);
		errno = 0;
		int status = dbm_store(db_.get(), as_datum(key), as_datum(data), DBM_REPLACE);
		if (status == 0) {
			model_[key] = data;
			return true;
		}
		// A clean failure also returns true but leaves model_ alone; a caller that must know
		// whether the record went in looks there, as group does.
		return must_work ? fail(why("dbm_store")) : failed_cleanly("dbm_store", errno);
	}

	bool remove(const std::string &key)
	{
		errno = 0;
		int status = dbm_delete(db_.get(), as_datum(key));
		// A nonzero status with dbm_error clear means the key was absent, which is right only if
		// the model lacked it too. On a real error the model keeps the record.
		if (status == 0 || dbm_error(db_.get()) == 0) {
			if ((model_.erase(key) != 0) != (status == 0))
				return fail("dbm_delete of " + key + " returned " + std::to_string(status));
			return true;
		}
		return failed_cleanly("dbm_delete", errno);
	}

	// Stores ever more until the storage fails.
	bool fill()
	{
		for (int i = 0; i < fill_limit; i++) {
			std::string key = "fill" + std::to_string(i);
			// Sizes run from 1000 up and wrap below 10000: i = 243 gives 1000 + 8991 = 9991, i =
			// 244 gives 1000 + 28 = 1028.
			std::string data = tagged_bytes(static_cast<uint64_t>(i), 1000 + i * 37 % 9000);
			errno = 0;
			if (dbm_store(db_.get(), as_datum(key), as_datum(data), DBM_REPLACE) != 0)
				return failed_cleanly("the dbm_store that met the fault", errno);
			model_[key] = data;
		}
		return fail("the storage never failed");
	}

	// A group on failing storage: what was acknowledged in it is there once
	// it commits; when its commit fails, it is all there or not at all.
	bool group()
	{
		errno = 0;
		if (db_begin(db_.get()) != 0)
			return failed_cleanly("db_begin", errno);
		// Taken before the first store of the group, as store writes into model_ at once and a
		// failed commit may have to undo that.
		Records before = model_;
		for (int i = 0; i < 5; i++) {
			std::string key = "group" + std::to_string(i);
			if (!store(key, 400 + i, false, 20000))
				return false;
			// The group keys are new, so one missing from the model is a store that failed
			// cleanly; the commit is still tried.
			if (model_.count(key) == 0)
				break;
		}
		errno = 0;
		if (db_commit(db_.get()) == 0)
			return true;
		if (!failed_cleanly("db_commit", errno))
			return false;
		// After a failed commit either state is acceptable, so both are kept until matches finds
		// which one the file holds.
		alternative_ = model_;
		model_ = before;
		return true;
	}

	bool failed_cleanly(const char *what, int err)
	{
		figures_.calls_failed++;
		if (dbm_error(db_.get()) == 0)
			return fail(std::string(what) + " failed without setting dbm_error");
		if (fault_.errnos.count(err) == 0)
			return fail(std::string(what) + " failed with errno " + std::to_string(err) + " (" +
				std::strerror(err) + ")");
		// Without this the next call would inherit the error, and remove could not tell an absent
		// key from a failure.
		dbm_clearerr(db_.get());
		return true;
	}

	bool matches(DBM *db, const std::string &where)
	{
		std::optional<Records> found = read_all(db);
		if (!found)
			return fail(where + " cannot read the database: " + std::strerror(errno));
		// Finding the whole group settles the question: it becomes the model, and later checks
		// accept nothing less.
		if (alternative_ && *found == *alternative_) {
			model_ = *alternative_;
			alternative_.reset();
		}
		std::string difference = first_difference(*found, model_);
		return difference.empty() || fail(where + " " + difference);
	}

	// On failing storage an open may be refused, cleanly.
	bool reopened_matches(int flags, const std::string &where, bool may_be_refused)
	{
		errno = 0;
		DbmHandle db(dbm_open(file_.c_str(), flags, 0));
		if (db == nullptr) {
			int err = errno;
			if (may_be_refused && fault_.errnos.count(err) != 0)
				return true;
			return fail(where + ": dbm_open failed: " + std::strerror(err));
		}
		return matches(db.get(), where);
	}

	std::string why(const std::string &what) { return what + " failed: " + std::strerror(errno); }

	bool fail(const std::string &why)
	{
		problem_ = why;
		return false;
	}

	std::string file_;
	const StorageFault &fault_;
	StorageFaultFigures &figures_;
	DbmHandle db_;
	Records model_;
	std::optional<Records> alternative_;  // what a commit that failed may have kept
	std::string problem_;
};

}  // namespace

std::string run_storage_fault(const std::string &file, const StorageFault &fault, StorageFaultFigures &figures)
{
	return Story(file, fault, figures).run();
}

namespace {

// At 1 MiB a store this tries up to 40 MiB; storage that takes it all is reported as never having
// met the fault.
constexpr int most_large_stores = 40;

std::string expect_canceled(DBM *db, const char *what, bool failed)
{
	// Read first, before building a message can change it. The call under test has already run, as
	// the argument failed.
	int err = errno;
	if (!failed)
		return std::string(what) + " in the failed group did not fail";
	if (err != ECANCELED)
		return std::string(what) + " in the failed group failed with " + std::strerror(err) +
			", expected ECANCELED";
	return dbm_error(db) ? "" : std::string(what) + " in the failed group left dbm_error clear";
}

std::string write_failed_group(const std::string &file, const StorageFault &fault, const Records &base)
{
	DbmHandle db(dbm_open(file.c_str(), O_RDWR | O_CREAT, 0644));
	if (db == nullptr)
		return std::string("dbm_open failed: ") + std::strerror(errno);
	DBM *h = db.get();
	for (const auto &[key, data] : base)
		if (dbm_store(h, as_datum(key), as_datum(data), DBM_REPLACE) != 0)
			return std::string("a store before the fault failed: ") + std::strerror(errno);
	if (std::string armed = fault.arm(); !armed.empty())
		return armed;
	if (db_begin(h) != 0)
		return std::string("db_begin failed: ") + std::strerror(errno);
	for (int i = 0; i < 50; i++)
		if (dbm_store(h, as_datum("group" + std::to_string(i)), as_datum(tagged_bytes(i, 200)), DBM_REPLACE) !=
			0)
			return std::string("a small store of the group failed: ") + std::strerror(errno);
	// Stores larger than SQLite's page cache write to the log at once.
	int err = 0;
	for (int i = 0; i < most_large_stores && err == 0; i++) {
		errno = 0;
		if (dbm_store(h, as_datum("large" + std::to_string(i)), as_datum(tagged_bytes(i, 1 << 20)),
			    DBM_REPLACE) != 0)
			err = errno;
	}
	if (err == 0)
		return "no store of the group met the fault";
	if (fault.errnos.count(err) == 0)
		return std::string("the store that met the fault failed with ") + std::strerror(err);
	std::string problems;
	problems +=
		expect_canceled(h, "a later store", dbm_store(h, as_datum("after"), as_datum("x"), DBM_REPLACE) != 0);
	// This key was stored before the group, so a failure here or a null fetch below cannot just
	// mean that the record is absent.
	problems += expect_canceled(h, "a later delete", dbm_delete(h, as_datum(base.begin()->first)) != 0);
	problems += expect_canceled(h, "a later fetch", dbm_fetch(h, as_datum(base.begin()->first)).dptr == nullptr);
	problems += expect_canceled(h, "a later walk", dbm_firstkey(h).dptr == nullptr);
	// Reads by path, through a handle other than h, while the group is still open.
	std::optional<Records> seen = read_all(file, O_RDONLY);
	if (!seen || *seen != base)
		problems += "another handle sees " +
			(seen ? first_difference(*seen, base) : std::string("no records")) + "; ";
	errno = 0;
	if (db_commit(h) == 0)
		problems += "db_commit of the failed group returned 0; ";
	else if (fault.errnos.count(errno) == 0)
		problems += std::string("db_commit failed with ") + std::strerror(errno) + "; ";
	if (!problems.empty())
		return problems;
	// SIGKILL cannot be caught, so no destructor runs and the handle is never closed; the next
	// open meets the files as the failed group left them.
	raise(SIGKILL);
	return "still alive after SIGKILL";
}

}  // namespace

std::string run_failed_group(const std::string &file, const StorageFault &fault)
{
	Records base;
	for (int i = 0; i < 100; i++)
		base["base" + std::to_string(i)] = tagged_bytes(i, 100 + i);
	std::string writer = in_bounded_child([&] { return write_failed_group(file, fault, base); }, 60);
	// Death by SIGKILL is the one good outcome, since the writer reaches it only with no problems;
	// other text is its report.
	if (writer != std::string("killed by signal ") + strsignal(SIGKILL))
		return writer;
	if (std::string relieved = fault.relieve(); !relieved.empty())
		return relieved;
	std::optional<Records> found = read_all(file, O_RDWR);
	if (!found)
		return std::string("the database cannot be read after the kill: ") + std::strerror(errno);
	std::string difference = first_difference(*found, base);
	return difference.empty() ? "" : "after the kill " + difference;
}
