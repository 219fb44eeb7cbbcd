// SPDX-License-Identifier: MIT
#include "concurrent_worker.h"

#include "choices.h"
#include "printable.h"
#include "../support/dbm_handle.h"

#include <ndbm/db.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>

namespace {

// Runs one worker that makes a random mix of database calls and checks the results against its own
// model, result_.owned. Its keys carry its prefix, so while prefixes differ between workers the
// model says exactly which of them exist and with what data. Record calls go through retry, which
// counts EAGAIN as busy and tries again; other surprises go to fail, which ends the run. Data name
// their key and version, so a walk can also judge records written by other workers.
constexpr int busy_retries = 100;

class Worker {
public:
	Worker(const std::string &file, const std::string &prefix, uint64_t seed)
	    : file_(file), prefix_(prefix), choices_(seed)
	{}

	WorkerResult run(long operations)
	{
		reopen(O_RDWR);
		for (long i = 0; i < operations && result_.problem.empty(); i++) {
			result_.operations++;
			// The thresholds are cumulative percentages: 30 replace, 15 insert, 15 delete, 15
			// fetch, 10 short walk, 6 group, 4 reopen, 5 read-only walk.
			uint64_t op = choices_.below(100);
			if (op < 30)
				store(DBM_REPLACE);
			else if (op < 45)
				store(DBM_INSERT);
			else if (op < 60)
				remove();
			else if (op < 75)
				fetch();
			else if (op < 85)
				walk(db_.get(), 40);
			else if (op < 91)
				group();
			else if (op < 95)
				reopen(O_RDWR);
			else
				read_only_walk();
		}
		return std::move(result_);
	}

private:
	// With just 60 keys per worker, inserts and deletes often meet both present and absent keys.
	std::string key() { return prefix_ + std::to_string(choices_.below(60)); }

	// Makes call until it does not fail as busy; false when it fails otherwise.
	bool retry(DBM *db, const char *what, const std::function<int()> &call)
	{
		for (int attempt = 0; attempt < busy_retries; attempt++) {
			errno = 0;
			int status = call();
			// Fetches and walk steps have no status of their own, so their lambdas return 0 and
			// dbm_error alone reveals a failure.
			if (status >= 0 && dbm_error(db) == 0)
				return true;
			int err = errno;
			if (err != EAGAIN)
				return fail(std::string(what) + " failed: " + std::strerror(err));
			result_.busy++;
			// The error flag stays set until cleared; left alone, it would make the next attempt
			// look failed even if it succeeded.
			dbm_clearerr(db);
		}
		return fail(std::string(what) + " found the database busy " + std::to_string(busy_retries) + " times");
	}

	void store(int mode)
	{
		// The version rises with every store, even a refused insert, so this worker never writes
		// the same data twice.
		std::string k = key(), data = versioned_data(k, ++version_);
		bool exists = result_.owned.count(k) != 0;
		int status = 0;
		if (!retry(db_.get(), "dbm_store",
			    [&] { return status = dbm_store(db_.get(), as_datum(k), as_datum(data), mode); }))
			return;
		// An insert on an existing key returns 1 and leaves the old data, so the model is not
		// updated in that case.
		int expected = mode == DBM_INSERT && exists ? 1 : 0;
		if (status != expected)
			fail("dbm_store returned " + std::to_string(status) + " for " + k);
		if (mode != DBM_INSERT || !exists)
			result_.owned[k] = data;
	}

	void remove()
	{
		std::string k = key();
		bool exists = result_.owned.erase(k) != 0;
		int status = 0;
		bool ok = retry(db_.get(), "dbm_delete", [&] {
			status = dbm_delete(db_.get(), as_datum(k));
			// dbm_delete returns -1 for a missing key as well as for an error. Without the error
			// flag it is only a missing key, so retry gets 0 while status keeps the -1 for the
			// check below.
			return status < 0 && dbm_error(db_.get()) == 0 ? 0 : status;
		});
		if (ok && (status == 0) != exists)
			fail("dbm_delete returned " + std::to_string(status) + " for " + k);
	}

	void fetch()
	{
		std::string k = key();
		datum d{};
		if (!retry(db_.get(), "dbm_fetch", [&] {
			    d = dbm_fetch(db_.get(), as_datum(k));
			    return 0;
		    }))
			return;
		auto it = result_.owned.find(k);
		if (it == result_.owned.end() ? d.dptr != nullptr : as_string(d) != it->second)
			fail("dbm_fetch of " + k + " returned " + printable(as_string(d), 24));
	}

	// Walks up to limit keys of every worker; each record must be whole,
	// and a walk to the end finds every key this worker owns.
	void walk(DBM *db, int limit)
	{
		size_t owned_seen = 0;
		datum k{};
		if (!retry(db, "dbm_firstkey", [&] {
			    k = dbm_firstkey(db);
			    return 0;
		    }))
			return;
		for (int n = 0; k.dptr != nullptr && n < limit; n++) {
			// Copied because the memory behind k belongs to the library and may be reused by the
			// fetch that follows.
			std::string key = as_string(k);
			datum d{};
			if (!retry(db, "dbm_fetch", [&] {
				    d = dbm_fetch(db, as_datum(key));
				    return 0;
			    }))
				return;
			// Null data is allowed: another worker may delete the record between the step to its
			// key and this fetch.
			if (d.dptr != nullptr && !is_whole_record(key, as_string(d)))
				fail("the walk found a torn record under " + key);
			if (key.compare(0, prefix_.size(), prefix_) == 0) {
				owned_seen++;
				if (result_.owned.count(key) == 0)
					fail("the walk found " + key + ", which this worker deleted");
			}
			if (!result_.problem.empty() || !retry(db, "dbm_nextkey", [&] {
				    k = dbm_nextkey(db);
				    return 0;
			    }))
				return;
		}
		// Only a walk that reached the end can be held to the full number of owned keys; one cut
		// off by limit proves nothing.
		if (k.dptr == nullptr && owned_seen != result_.owned.size())
			fail("a walk to the end found " + std::to_string(owned_seen) + " of the worker's " +
				std::to_string(result_.owned.size()) + " keys");
	}

	void group()
	{
		if (!retry(db_.get(), "db_begin", [&] { return db_begin(db_.get()); }))
			return;
		for (uint64_t n = choices_.between(2, 6); n > 0 && result_.problem.empty(); n--) {
			if (choices_.one_in(3))
				remove();
			else
				store(DBM_REPLACE);
		}
		// The commit is not retried, so even a busy one counts as a problem.
		if (result_.problem.empty() && db_commit(db_.get()) != 0)
			fail(std::string("db_commit failed: ") + std::strerror(errno));
	}

	void reopen(int flags)
	{
		// The old handle is closed before the new one is opened, so the worker never competes with
		// itself.
		db_.reset();
		for (int attempt = 0; attempt < busy_retries; attempt++) {
			db_.reset(dbm_open(file_.c_str(), flags, 0));
			if (db_ != nullptr)
				return;
			if (errno != EAGAIN) {
				fail(std::string("dbm_open failed: ") + std::strerror(errno));
				return;
			}
			result_.busy++;
		}
		fail("dbm_open found the database busy every time");
	}

	void read_only_walk()
	{
		DbmHandle db(dbm_open(file_.c_str(), O_RDONLY, 0));
		if (db == nullptr) {
			// A busy open is counted and the walk skipped, not retried as in reopen.
			if (errno == EAGAIN)
				result_.busy++;
			else
				fail(std::string("a read-only dbm_open failed: ") + std::strerror(errno));
			return;
		}
		walk(db.get(), 1000000);
	}

	// Keeps the first problem, as later ones may just follow from it, and returns false so that
	// retry can pass the result straight on.
	bool fail(const std::string &why)
	{
		if (result_.problem.empty())
			result_.problem = prefix_ + ": " + why;
		return false;
	}

	std::string file_, prefix_;
	RandomChoices choices_;
	DbmHandle db_;
	uint64_t version_ = 0;
	WorkerResult result_;
};

}  // namespace

WorkerResult run_concurrent_worker(const std::string &file, const std::string &prefix, uint64_t seed, long operations)
{
	return Worker(file, prefix, seed).run(operations);
}

std::string versioned_data(const std::string &key, uint64_t version)
{
	// The length varies with the version, from 0 to 2499 x's: version 3 gives 111, version 68
	// gives 2516 % 2500 = 16.
	return key + "=" + std::to_string(version) + ";" + std::string(version * 37 % 2500, 'x');
}

bool is_whole_record(const std::string &key, const std::string &data)
{
	// Including the "=" keeps a key ending in 1 from matching data written for one ending in 10.
	if (data.compare(0, key.size() + 1, key + "=") != 0)
		return false;
	size_t end = data.find(';', key.size() + 1);
	if (end == std::string::npos)
		return false;
	// Rebuilding the data from the version found in it exposes a truncated record or one mixed
	// from two writes.
	uint64_t version = std::strtoull(data.c_str() + key.size() + 1, nullptr, 10);
	return data == versioned_data(key, version);
}
