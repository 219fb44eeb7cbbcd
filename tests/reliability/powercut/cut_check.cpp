// SPDX-License-Identifier: MIT
#include "cut_check.h"

#include "../../support/dbm_handle.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <set>
#include <sys/stat.h>

namespace powercut {

// Judges the database that a power cut at one point of a recorded run leaves behind. prefixes_at
// gives the fewest and the most calls that may have survived, open_and_read opens the file,
// collects its records and checks that it is sound and, unless read-only, writable, and
// matching_prefix replays the recorded effects to find a number of calls within those bounds that
// explains the records.
Prefixes prefixes_at(const Run &run, size_t cut)
{
	Prefixes p{0, 0};
	for (size_t c = 0; c < run.calls.size(); c++) {
		const Call &call = run.calls[c];
		// A call that had begun may have taken effect, even if it never returned.
		if (call.begin < cut)
			p.highest = c + 1;
		// A durable call that returned before the cut keeps itself and all calls before it. With a
		// store and a sync done and a second store begun, lowest is 2 and highest 3.
		if (call.done < cut && durable_on_return(call.record.kind))
			p.lowest = c + 1;
	}
	return p;
}

bool journal_in_flight(const Run &run, size_t cut)
{
	Prefixes prefixes = prefixes_at(run, cut);
	// If the last call begun had also returned, no call was running at the cut.
	if (prefixes.highest == 0 || run.calls[prefixes.highest - 1].done < cut)
		return false;
	size_t begin = run.calls[prefixes.highest - 1].begin;
	std::set<uint32_t> journals;
	for (size_t i = 0; i < cut; i++) {
		const Op &op = run.ops[i];
		// Journals are collected from the start of the run and by inode, since one may have been
		// created before the running call. Only writes from that call's beginning on count.
		if (op.kind == LogKind::create && op.path.ends_with("-journal"))
			journals.insert(op.inode);
		if (i >= begin && op.kind == LogKind::write && journals.count(op.inode) != 0)
			return true;
	}
	return false;
}

namespace {

std::string integrity_of(const std::string &path)
{
	sqlite3 *db = nullptr;
	// Without SQLITE_OPEN_CREATE a missing file is an error, not a new empty database.
	int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
	std::string result;
	if (rc == SQLITE_OK) {
		sqlite3_stmt *stmt = nullptr;
		rc = sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr);
		while (rc == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
			result += reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
		// A step that fails gives no row and leaves rc at SQLITE_OK, so the reason is fetched from
		// the connection.
		if (rc == SQLITE_OK && result.empty())
			result = sqlite3_errmsg(db);
		sqlite3_finalize(stmt);
	}
	if (rc != SQLITE_OK)
		result = sqlite3_errstr(rc);
	// SQLite usually provides a handle even when the open fails, so it is closed on every path,
	// after the statement.
	sqlite3_close(db);
	return result;
}

std::string probe_writes(DBM *db)
{
	std::string key = "powercut probe", data = "written after the cut";
	if (dbm_store(db, as_datum(key), as_datum(data), DBM_REPLACE) != 0)
		return std::string("a store after the cut failed: ") + std::strerror(errno);
	if (as_string(dbm_fetch(db, as_datum(key))) != data)
		return "a store after the cut does not read back";
	// Also removes the probe again, so the records are as they were found.
	if (dbm_delete(db, as_datum(key)) != 0)
		return std::string("a delete after the cut failed: ") + std::strerror(errno);
	return "";
}

// What a program does when it finds no database: creates it, over
// whatever a cut during the first creation left.
std::string create_over(const std::string &file)
{
	// Still the errno of the open that failed in open_and_read; it is saved before the next open
	// replaces it.
	int refused = errno;
	DbmHandle db(dbm_open(file.c_str(), O_RDWR | O_CREAT, 0644));
	if (db == nullptr)
		return std::string("dbm_open without O_CREAT failed with ") + std::strerror(refused) +
			", and with O_CREAT with " + std::strerror(errno);
	std::optional<Records> records = read_all(db.get());
	if (!records || !records->empty())
		return "a database created after the cut is not empty";
	return probe_writes(db.get());
}

// Tells a database's records from a prefix's, one key at a time.
class Difference {
public:
	// Starts from no calls at all: the model is empty, so every record found counts as a
	// difference. Only a reference is kept, so found must outlive this object.
	explicit Difference(const Found &found) : found_(found) { reset(); }

	void apply(const Effect &e)
	{
		switch (e.op) {
		case Effect::put:
			set(e.key, e.data);
			break;
		case Effect::erase:
			set(e.key, std::nullopt);
			break;
		case Effect::clear:
			model_.clear();
			reset();
			break;
		case Effect::create:
			exists_ = true;
			break;
		}
	}

	// When neither side has a database the records do not matter.
	bool none() const { return exists_ == found_.exists && (!exists_ || differing_ == 0); }
	size_t size() const { return exists_ != found_.exists ? std::numeric_limits<size_t>::max() : differing_; }
	std::string describe() const
	{
		if (exists_ != found_.exists)
			return exists_ ? "the database is not there" : "a database is there";
		return first_difference(found_.records, model_);
	}

private:
	void reset() { differing_ = found_.records.size(); }

	bool differs(const std::string &key) const
	{
		auto f = found_.records.find(key);
		auto m = model_.find(key);
		// A key missing on both sides agrees; missing on one side only, it differs.
		if (f == found_.records.end() || m == model_.end())
			return (f == found_.records.end()) != (m == model_.end());
		return f->second != m->second;
	}

	void set(const std::string &key, const std::optional<std::string> &data)
	{
		// Only this key can change, so the count is adjusted instead of comparing all records for
		// each prefix. With 3 differing keys, one that differed and now agrees gives 3 + 0 - 1 =
		// 2.
		bool before = differs(key);
		if (data)
			model_[key] = *data;
		else
			model_.erase(key);
		differing_ += differs(key);
		differing_ -= before;
	}

	const Found &found_;
	Records model_;
	bool exists_ = false;
	size_t differing_ = 0;
};

}  // namespace

std::string open_and_read(const std::string &file, bool read_only, Found &found)
{
	errno = 0;
	DbmHandle db(dbm_open(file.c_str(), read_only ? O_RDONLY : O_RDWR, 0));
	if (db == nullptr) {
		found.open_errno = errno;
		// Both errnos are taken as no usable database, and found.exists stays false. Whether that
		// is acceptable is left to matching_prefix.
		if (errno == ENOENT || errno == EINVAL)
			return read_only ? "" : create_over(file);
		struct stat journal;
		// A read-only open may refuse with EPERM while a journal with content lies beside the
		// database. That is reported through found.refused, not as a problem.
		found.refused = read_only && errno == EPERM && stat((file + ".db-journal").c_str(), &journal) == 0 &&
			journal.st_size > 0;
		if (found.refused)
			return "";
		return std::string("dbm_open failed: ") + std::strerror(errno);
	}
	found.exists = true;
	std::optional<Records> records = read_all(db.get());
	if (!records)
		return std::string("reading the records failed: ") + std::strerror(errno);
	found.records = std::move(*records);
	// The records have been taken by now, so the probe's key cannot show up among them.
	if (!read_only) {
		std::string problem = probe_writes(db.get());
		if (!problem.empty())
			return problem;
	}
	// Closed first, so the check below opens the database afresh.
	db.reset();
	const char *engine = nullptr;
	char path[4096];
	// LMDB files are checked with db_check; any other engine's file goes to SQLite's integrity
	// check.
	if (db_resolve(file.c_str(), &engine, path, sizeof path) == 0 && std::string(engine) == "lmdb") {
		DbmHandle checked(dbm_open(file.c_str(), O_RDONLY, 0));
		if (checked == nullptr || db_check(checked.get()) != 0)
			return std::string("db_check: ") + std::strerror(errno);
		return "";
	}
	std::string integrity = integrity_of(file + ".db");
	return integrity == "ok" ? "" : "PRAGMA integrity_check: " + integrity;
}

std::optional<size_t> matching_prefix(const Run &run, Prefixes prefixes, const Found &found, std::string &why)
{
	Difference difference(found);
	std::optional<size_t> match;
	size_t closest = 0, closest_size = std::numeric_limits<size_t>::max();
	std::string closest_why;
	for (size_t k = 0; k <= prefixes.highest; k++) {
		if (k > 0)
			for (const Effect &e : run.calls[k - 1].record.effects)
				difference.apply(e);
		// Prefixes that are too short are still applied, as later ones build on them, but they may
		// not match.
		if (k < prefixes.lowest)
			continue;
		// The loop goes on after a match, so the longest matching prefix is returned; calls that
		// change no record make several match.
		if (difference.none())
			match = k;
		else if (difference.size() <= closest_size) {
			// On a tie the later prefix is the one described.
			closest = k;
			closest_size = difference.size();
			closest_why = difference.describe();
		}
	}
	if (!match)
		why = "the records are those of no prefix of calls " + std::to_string(prefixes.lowest) + " to " +
			std::to_string(prefixes.highest) + "; the closest, of " + std::to_string(closest) + " calls, " +
			closest_why;
	return match;
}

}  // namespace powercut
