// SPDX-License-Identifier: MIT
#include "probe.h"

#include "printable.h"
#include "../support/dbm_handle.h"

#include <ndbm/db.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>

namespace {

constexpr int walk_limit = 20000;

class Probe {
public:
	Probe(DBM *db, const std::set<int> &clear_errnos, ProbeFigures &figures)
	    : db_(db), clear_errnos_(clear_errnos), figures_(figures), checks_order_(walks_in_order(db))
	{}

	// What a call's result says of it.  A null datum from a fetch of a key
	// that may be missing, or from a walk step, says nothing: only
	// dbm_error tells.
	enum class Result { succeeded, failed, either };

	// Checks the call just made against dbm_error and errno.  Returns false
	// when it failed, or when it broke the rules.
	bool check(const char *what, Result result, int err)
	{
		figures_.calls++;
		bool indicator = dbm_error(db_) != 0;
		dbm_clearerr(db_);
		if (result == Result::failed && !indicator)
			return problem(std::string(what) + " failed without setting dbm_error");
		if (result == Result::succeeded && indicator)
			return problem(std::string(what) + " set dbm_error but returned success");
		bool failed = result == Result::failed || (result == Result::either && indicator);
		if (failed && clear_errnos_.count(err) == 0)
			return problem(std::string(what) + " failed with errno " + std::to_string(err) + " (" +
				std::strerror(err) + ")");
		figures_.calls_failed += failed;
		return !failed;
	}

	// A fetch of a key that may be missing finds nothing either because it
	// is or because the fetch failed; of a key just stored, only because it
	// failed.
	bool fetch(const std::string &key, bool stored = false)
	{
		errno = 0;
		datum d = dbm_fetch(db_, as_datum(key));
		int err = errno;
		Result r = d.dptr != nullptr ? Result::succeeded : stored ? Result::failed : Result::either;
		return check("dbm_fetch", r, err);
	}

	// A walk hands out keys in their byte order, each above the one
	// before, so that it ends.
	void walk_and_fetch()
	{
		errno = 0;
		datum k = dbm_firstkey(db_);
		std::string previous;
		for (int n = 0; n < walk_limit; n++) {
			int err = errno;
			Result r = k.dptr != nullptr ? Result::succeeded : Result::either;
			if (!check(n == 0 ? "dbm_firstkey" : "dbm_nextkey", r, err) || k.dptr == nullptr)
				return;
			std::string key = as_string(k);
			if (checks_order_ && n > 0 && !(key > previous)) {
				problem("dbm_nextkey handed out " + printable(key) + " after " + printable(previous));
				return;
			}
			fetch(key);
			previous = key;
			errno = 0;
			k = dbm_nextkey(db_);
		}
	}

	void write(const std::string &key)
	{
		std::string data(3000, 'p');
		errno = 0;
		int status = dbm_store(db_, as_datum(key), as_datum(data), DBM_REPLACE);
		if (!check("dbm_store", status < 0 ? Result::failed : Result::succeeded, errno) || !fetch(key, true))
			return;
		errno = 0;
		status = dbm_delete(db_, as_datum(key));
		check("dbm_delete", status < 0 ? Result::failed : Result::succeeded, errno);
	}

	const std::string &problem() const { return problem_; }

private:
	bool problem(const std::string &why)
	{
		if (problem_.empty())
			problem_ = why;
		return false;
	}

	// Whether the engine of db is held to walking a damaged database in
	// order.  The LMDB engine is not yet: on a damaged file its walk can
	// come back to keys it handed out already, and go round them for ever.
	static bool walks_in_order(DBM *db)
	{
		struct db_info info;
		bool known = db_info(db, &info) == 0;
		dbm_clearerr(db);
		return !known || std::strcmp(info.engine, "lmdb") != 0;
	}

	DBM *db_;
	const std::set<int> &clear_errnos_;
	ProbeFigures &figures_;
	bool checks_order_;
	std::string problem_;
};

}  // namespace

std::string probe_database(const std::string &file, int flags, const std::vector<std::string> &keys,
	const std::set<int> &clear_errnos, ProbeFigures &figures)
{
	errno = 0;
	DbmHandle db(dbm_open(file.c_str(), flags, 0644));
	if (db == nullptr) {
		int err = errno;
		figures.opens_refused++;
		if (clear_errnos.count(err) == 0)
			return "dbm_open failed with errno " + std::to_string(err) + " (" + std::strerror(err) + ")";
		return "";
	}
	Probe probe(db.get(), clear_errnos, figures);
	probe.walk_and_fetch();
	for (const std::string &key : keys)
		probe.fetch(key);
	if ((flags & O_ACCMODE) != O_RDONLY) {
		probe.write("probe");
		if (!keys.empty())
			probe.write(keys.front());
	}
	probe.walk_and_fetch();
	return probe.problem();
}
