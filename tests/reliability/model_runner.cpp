// SPDX-License-Identifier: MIT
#include "model_runner.h"

#include "bounded_child.h"
#include "database_contents.h"
#include "records.h"

#include <ndbm/db.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>

namespace {

// note() drops the oldest line once more than this many are held. An operation can add two notes,
// as when fail_a_group_store begins its own group first, so twelve lines may cover fewer than
// twelve operations.
constexpr size_t recent_kept = 12;
// A store this large cannot wait in a handle's page cache (16 MiB) for
// its commit: it writes to the log at once, past a file size limit of
// limit_bytes.
constexpr size_t cache_busting_bytes = 20 << 20;
constexpr rlim_t limit_bytes = 64 << 10;
// Whatever is not DBM_INSERT is expected to replace: store() overwrites the model for each of
// these modes alike.
const int replace_modes[] = {DBM_REPLACE, 2, -1, 0x4000};

std::string describe(datum d)
{
	return d.dptr == nullptr ? "null" : printable(as_string(d));
}

}  // namespace

// O_EXCL makes the open fail on an existing file, so the empty model_ and the database start out
// equal. After a failed open db_ stays null, problem_ holds the reason and each step returns
// false.
ModelRunner::ModelRunner(std::string file, ModelFaults faults) : file_(std::move(file)), faults_(faults)
{
	// The default action of SIGXFSZ ends the process. Ignored, a write past the limit fails with
	// EFBIG instead, which fail_a_group_store expects. The setting holds for the whole process and
	// is not put back.
	signal(SIGXFSZ, SIG_IGN);
	db_.reset(dbm_open(file_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644));
	if (db_ == nullptr)
		fail(std::string("dbm_open of a new database failed: ") + std::strerror(errno));
}

// Runs one operation on the database and on the model, and returns false at the first
// disagreement. The bounds on op are cumulative: 22 in 100 are stores, the next 18 fetches, the
// next 12 deletes.
bool ModelRunner::step(Choices &choices)
{
	if (db_ == nullptr)
		return false;
	operations_++;
	// A choice is drawn here only while a walk key is valid, so a change to when walk_key_valid_
	// is set also shifts the choices that follow.
	bool use_walk_key = walk_key_valid_ && choices.one_in(3);
	uint64_t op = choices.below(100);
	bool ok;
	if (op < 22)
		ok = store(choices, use_walk_key);
	else if (op < 40)
		ok = fetch(choices, use_walk_key);
	else if (op < 52)
		ok = remove(choices, use_walk_key);
	else if (op < 57)
		ok = walk_step(true);
	else if (op < 75)
		ok = walk_step(false);
	else if (op < 77)
		ok = reopen(choices.one_in(2));
	else if (op < 80)
		ok = in_group_ ? commit_group() : begin_group();
	else if (op < 81)
		ok = check_from_another_handle();
	else if (op < 82) {
		note("walk and compare the whole database");
		ok = check_contents();
	} else if (op < 84 && !choices.one_in(4))
		ok = store(choices, use_walk_key);
	else if (op < 83 && faults_.file_size_limit)
		ok = fail_a_group_store();  // the costly calls, a quarter as often
	else if (op < 84 && faults_.fork)
		ok = across_fork();
	else if (op < 84)
		ok = store(choices, use_walk_key);
	else if (op < 86) {
		note("dbm_clearerr");
		walk_key_valid_ = false;
		error_set_ = false;
		ok = dbm_clearerr(db_.get()) == 0 || fail("dbm_clearerr did not return 0");
	} else {
		ok = store(choices, use_walk_key);
	}
	// The indicator is compared only after an operation that agreed, so the first problem is not
	// overwritten.
	return ok && check_error_indicator();
}

// Returns a copy, because the walk key's bytes belong to the handle and the model is looked up by
// this key after the call.
std::string ModelRunner::pick_key(Choices &choices, bool use_walk_key)
{
	if (use_walk_key)
		return as_string(walk_key_);
	// Half the picks aim at a key that exists: the first one not below a random key, wrapping to
	// the start. With keys b and d, a random c gives d and a random e gives b.
	if (!model_.empty() && choices.one_in(2)) {
		auto it = model_.lower_bound(random_key(choices));
		return it == model_.end() ? model_.begin()->first : it->first;
	}
	return random_key(choices);
}

bool ModelRunner::store(Choices &choices, bool use_walk_key)
{
	std::string key = pick_key(choices, use_walk_key);
	std::string data = random_data(choices);
	bool insert = choices.one_in(2);
	int mode = insert ? DBM_INSERT : replace_modes[choices.below(std::size(replace_modes))];
	datum k = use_walk_key ? walk_key_ : as_datum(key);
	// An empty key may also be passed as a null pointer of size 0; the model expects both forms to
	// name the same record.
	if (!use_walk_key && key.empty() && choices.one_in(2))
		k = datum{nullptr, 0};
	note(std::string("dbm_store(") + (insert ? "DBM_INSERT" : "mode " + std::to_string(mode)) + ", key " +
		printable(key) + (use_walk_key ? " as the walk returned it" : "") + ", data " + printable(data, 8) +
		")");
	// Cleared before the call, here and in the other operations: the bytes a walk returned are not
	// relied on past the next call on the handle. k still carries them into this one.
	walk_key_valid_ = false;
	errno = 0;
	int status = dbm_store(db_.get(), k, as_datum(data), mode);
	// read_only_ and group_failed_ are never both true: a group is only made to fail on a writable
	// handle, and reopen clears the failure. Both refusals return before the model is changed.
	if (read_only_)
		return refused_write(status, "dbm_store");
	if (group_failed_)
		return refused_in_failed_group(status < 0, "dbm_store");
	// Looked up before model_[key] below would create the entry. An insert of a key already there
	// must return 1 and keep the old data; every other accepted store returns 0.
	bool exists = model_.count(key) != 0;
	int expected = insert && exists ? 1 : 0;
	if (status != expected)
		return fail("dbm_store returned " + std::to_string(status) + ", expected " + std::to_string(expected) +
			" (errno " + std::strerror(errno) + ")");
	if (!insert || !exists)
		model_[key] = data;
	return true;
}

bool ModelRunner::fetch(Choices &choices, bool use_walk_key)
{
	std::string key = pick_key(choices, use_walk_key);
	note("dbm_fetch(" + printable(key) + (use_walk_key ? " as the walk returned it" : "") + ")");
	datum k = use_walk_key ? walk_key_ : as_datum(key);
	walk_key_valid_ = false;
	errno = 0;
	datum d = dbm_fetch(db_.get(), k);
	if (group_failed_)
		return refused_in_failed_group(d.dptr == nullptr, "dbm_fetch");
	auto it = model_.find(key);
	// A miss leaves error_set_ alone, so the check after the step also demands that a missing key
	// does not set dbm_error.
	if (it == model_.end()) {
		if (d.dptr != nullptr)
			return fail("dbm_fetch found " + describe(d) + " for a missing key");
		return true;
	}
	// A record with empty data must still come back with a non-null pointer, since null counts as
	// not found.
	if (d.dptr == nullptr)
		return fail("dbm_fetch found nothing, expected " + printable(it->second) +
			(dbm_error(db_.get()) ? " (dbm_error is set)" : ""));
	if (as_string(d) != it->second)
		return fail("dbm_fetch returned " + describe(d) + ", expected " + printable(it->second));
	return true;
}

bool ModelRunner::remove(Choices &choices, bool use_walk_key)
{
	std::string key = pick_key(choices, use_walk_key);
	note("dbm_delete(" + printable(key) + (use_walk_key ? " as the walk returned it" : "") + ")");
	datum k = use_walk_key ? walk_key_ : as_datum(key);
	walk_key_valid_ = false;
	errno = 0;
	int status = dbm_delete(db_.get(), k);
	if (read_only_)
		return refused_write(status, "dbm_delete");
	if (group_failed_)
		return refused_in_failed_group(status < 0, "dbm_delete");
	// The model's own erase decides the expected status: 0 if the key was there, -1 if not. A
	// missing key is not expected to set dbm_error.
	int expected = model_.erase(key) != 0 ? 0 : -1;
	if (status != expected)
		return fail("dbm_delete returned " + std::to_string(status) + ", expected " + std::to_string(expected) +
			" (errno " + std::strerror(errno) + ")");
	return true;
}

bool ModelRunner::walk_step(bool first)
{
	note(first ? "dbm_firstkey" : "dbm_nextkey");
	errno = 0;
	datum k = first ? dbm_firstkey(db_.get()) : dbm_nextkey(db_.get());
	// A refused walk call leaves cursor_ and walking_ as they were, so the walk is expected to go
	// on from the same key once the group has ended.
	if (group_failed_) {
		walk_key_valid_ = false;
		return refused_in_failed_group(k.dptr == nullptr, first ? "dbm_firstkey" : "dbm_nextkey");
	}
	// The position is kept as a key, not an iterator, so stores and deletes between steps cannot
	// invalidate it. With the cursor on b, b deleted and c stored, the next key expected is c. A
	// dbm_nextkey with no walk begun expects the first key.
	Records::const_iterator expected;
	if (first || !walking_)
		expected = model_.begin();
	else
		expected = model_.upper_bound(cursor_);
	if (expected == model_.end()) {
		// Running off the end keeps the cursor on the last key, so a greater key stored later is
		// expected from the next dbm_nextkey. Only dbm_firstkey on an empty model ends the walk.
		walking_ = walking_ && !first;
		walk_key_valid_ = false;
		if (k.dptr != nullptr)
			return fail("the walk returned " + describe(k) + " past its last key");
		return true;
	}
	walking_ = true;
	cursor_ = expected->first;
	if (k.dptr == nullptr)
		return fail("the walk ended, expected key " + printable(expected->first) +
			(dbm_error(db_.get()) ? " (dbm_error is set)" : ""));
	if (as_string(k) != expected->first)
		return fail("the walk returned " + describe(k) + ", expected " + printable(expected->first));
	walk_key_ = k;
	walk_key_valid_ = true;
	return true;
}

bool ModelRunner::reopen(bool read_only)
{
	note(read_only ? "reopen read-only" : "reopen read-write");
	// Closing with a group open is expected to commit it: model_ keeps the group's changes and is
	// compared after the open. For a failed group model_ has already gone back to committed_.
	db_.reset();
	if (in_group_ && !group_failed_)
		committed_ = model_;
	in_group_ = false;
	group_failed_ = false;
	walking_ = false;
	walk_key_valid_ = false;
	error_set_ = false;
	read_only_ = read_only;
	db_.reset(dbm_open(file_.c_str(), read_only ? O_RDONLY : O_RDWR, 0));
	if (db_ == nullptr)
		return fail(std::string("dbm_open failed: ") + std::strerror(errno));
	return check_contents();
}

bool ModelRunner::begin_group()
{
	note("begin a group");
	walk_key_valid_ = false;
	errno = 0;
	int status = db_begin(db_.get());
	// Without read groups, a read-only handle must refuse with EPERM, and no group is recorded.
	if (read_only_ && !faults_.read_groups) {
		if (status != -1 || errno != EPERM)
			return fail("beginning a group on a read-only handle returned " + std::to_string(status) +
				" with errno " + std::strerror(errno));
		error_set_ = true;
		return true;
	}
	// A read group holds the handle's reads to what the model holds now,
	// which no other handle changes.
	if (status != 0)
		return fail(std::string("beginning a group failed: ") + std::strerror(errno));
	// The state before the group, which other handles go on seeing until the commit and to which
	// model_ returns if the group fails.
	committed_ = model_;
	in_group_ = true;
	return true;
}

bool ModelRunner::commit_group()
{
	note("commit the group");
	walk_key_valid_ = false;
	in_group_ = false;
	errno = 0;
	int status = db_commit(db_.get());
	// The commit of a failed group reports the errno of the store that broke it, not the ECANCELED
	// of the calls after it. It also ends the group, so the handle works again.
	if (group_failed_) {
		group_failed_ = false;
		error_set_ = true;
		if (status != -1 || errno != EFBIG)
			return fail("db_commit of a failed group returned " + std::to_string(status) + " with errno " +
				std::strerror(errno) + ", expected -1 and the errno of the call that failed it");
		return true;
	}
	if (status != 0)
		return fail(std::string("db_commit failed: ") + std::strerror(errno));
	return true;
}

// A group in which a store meets the file size limit: the group is
// undone, and every later call of it fails until its commit.
bool ModelRunner::fail_a_group_store()
{
	// Nothing to try here counts as success: a read-only handle cannot store, and a failed group
	// would refuse the call with ECANCELED.
	if (read_only_ || group_failed_)
		return true;
	if (!in_group_ && !begin_group())
		return false;
	note("dbm_store of " + std::to_string(cache_busting_bytes) + " bytes past the file size limit");
	walk_key_valid_ = false;
	rlimit original{};
	getrlimit(RLIMIT_FSIZE, &original);
	rlimit limited = original;
	// Only the soft limit is lowered, so it can be raised again without privilege. It binds the
	// whole process, so both paths below restore it before they return.
	limited.rlim_cur = limit_bytes;
	if (setrlimit(RLIMIT_FSIZE, &limited) != 0)
		return fail("setrlimit failed");
	std::string data(cache_busting_bytes, 'L');
	errno = 0;
	int status = dbm_store(db_.get(), as_datum("past the limit"), as_datum(data), DBM_REPLACE);
	int err = errno;
	// Where the store itself is accepted, the failure must appear at the commit. That commit ends
	// the group, so group_failed_ stays false and later calls are expected to work.
	if (faults_.limit_fails_the_commit && status == 0) {
		errno = 0;
		in_group_ = false;
		status = db_commit(db_.get());
		err = errno;
		setrlimit(RLIMIT_FSIZE, &original);
		error_set_ = true;
		failed_groups_++;
		model_ = committed_;
		if (status != -1 || err != EFBIG)
			return fail("the commit of a group past the file size limit returned " +
				std::to_string(status) + " with errno " + std::strerror(err) + ", expected EFBIG");
		return true;
	}
	setrlimit(RLIMIT_FSIZE, &original);
	error_set_ = true;
	if (status >= 0 || err != EFBIG)
		return fail("a store past the file size limit returned " + std::to_string(status) + " with errno " +
			std::strerror(err) + ", expected EFBIG");
	group_failed_ = true;
	failed_groups_++;
	model_ = committed_;
	return true;
}

bool ModelRunner::refused_in_failed_group(bool failed, const char *what)
{
	// Saved before any message is built, since that may change errno. Callers set errno to 0 just
	// before the database call and pass whether it failed.
	int err = errno;
	error_set_ = true;
	if (!failed || err != ECANCELED)
		return fail(std::string(what) + " in a failed group " + (failed ? "failed with " : "worked, errno ") +
			std::strerror(err) + ", expected ECANCELED");
	return true;
}

// A child of a fork finds the handle dead and reads the database through
// a handle of its own; the parent's handle goes on as if nothing happened.
bool ModelRunner::across_fork()
{
	note("fork, and in the child: the inherited handle, its close, a handle of the child's own");
	// Another handle sees only what is committed, so an open group's changes must not show in the
	// child.
	const Records &expected = in_group_ ? committed_ : model_;
	std::string problem = in_bounded_child(
		[&]() -> std::string {
			errno = 0;
			// A null result alone proves nothing, as k may not exist; ESTALE tells a dead handle
			// from a miss.
			if (dbm_fetch(db_.get(), as_datum("k")).dptr != nullptr || errno != ESTALE)
				return std::string("a fetch on the inherited handle: errno ") + std::strerror(errno);
			errno = 0;
			if (dbm_store(db_.get(), as_datum("k"), as_datum("child"), DBM_REPLACE) >= 0 || errno != ESTALE)
				return std::string("a store on the inherited handle: errno ") + std::strerror(errno);
			// release() gives up ownership first, so db_ in the child does not close the handle a
			// second time.
			dbm_close(db_.release());
			std::optional<Records> seen = read_all(file_, O_RDONLY);
			if (!seen)
				return std::string("the child's own handle cannot read: ") + std::strerror(errno);
			std::string difference = first_difference(*seen, expected);
			return difference.empty() ? "" : "the child's own handle " + difference;
		},
		30);
	forks_++;
	return problem.empty() || fail(problem);
}

// Walks the second handle in step with the sorted model, so order, keys and data are all compared.
// The walk state of db_ is untouched.
bool ModelRunner::check_from_another_handle()
{
	note("compare with a second read-only handle");
	DbmHandle other(dbm_open(file_.c_str(), O_RDONLY, 0));
	if (other == nullptr)
		return fail(std::string("a second read-only dbm_open failed: ") + std::strerror(errno));
	const Records &expected = in_group_ ? committed_ : model_;
	auto it = expected.begin();
	for (datum k = dbm_firstkey(other.get()); k.dptr != nullptr; k = dbm_nextkey(other.get()), ++it) {
		if (it == expected.end())
			return fail("the second handle walks to " + describe(k) + " past the last key");
		if (as_string(k) != it->first)
			return fail("the second handle walks to " + describe(k) + ", expected " + printable(it->first));
		if (as_string(dbm_fetch(other.get(), k)) != it->second)
			return fail("the second handle fetches other data for " + printable(it->first));
	}
	if (it != expected.end())
		return fail("the second handle's walk ends before " + printable(it->first));
	// A null key ends the loop both at the end of the walk and on an error; the indicator tells
	// them apart.
	if (dbm_error(other.get()) != 0)
		return fail("dbm_error is set on the second handle");
	return true;
}

bool ModelRunner::check_contents()
{
	// A failed group refuses reads on its own handle, so the committed state is compared through
	// another.
	if (group_failed_)
		return check_from_another_handle();
	walking_ = false;
	walk_key_valid_ = false;
	auto it = model_.begin();
	for (datum k = dbm_firstkey(db_.get()); k.dptr != nullptr; k = dbm_nextkey(db_.get()), ++it) {
		if (it == model_.end())
			return fail("the walk of the whole database returns " + describe(k) + " past the last key");
		if (as_string(k) != it->first)
			return fail("the walk of the whole database returns " + describe(k) + ", expected " +
				printable(it->first));
		// The fetch uses the model's copy of the key, not k, and the walk must go on undisturbed
		// by a fetch between its steps.
		std::string key = it->first;
		datum d = dbm_fetch(db_.get(), as_datum(key));
		if (d.dptr == nullptr || as_string(d) != it->second)
			return fail("fetching " + printable(key) + " during the walk returns " + describe(d) +
				", expected " + printable(it->second));
	}
	if (it != model_.end())
		return fail("the walk of the whole database ends before " + printable(it->first));
	// The walk stays on the last key, where a later dbm_nextkey goes on from.
	walking_ = !model_.empty();
	if (walking_)
		cursor_ = model_.rbegin()->first;
	return true;
}

// The indicator is sticky: once a call fails it must stay set through later successes until
// dbm_clearerr or a reopen, and it must not be set before.
bool ModelRunner::check_error_indicator()
{
	int indicator = dbm_error(db_.get());
	if ((indicator != 0) != error_set_)
		return fail(error_set_ ? "dbm_error is clear after a failed call"
				       : "dbm_error is set though no call failed");
	return true;
}

// EPERM is expected whatever the key, so even deleting a missing key or inserting an existing one
// must be refused this way.
bool ModelRunner::refused_write(int status, const char *what)
{
	int err = errno;
	error_set_ = true;
	if (status >= 0 || err != EPERM)
		return fail(std::string(what) + " on a read-only handle returned " + std::to_string(status) +
			" with errno " + std::strerror(err) + ", expected a negative status and EPERM");
	return true;
}

// Returns false so that callers can record the reason and stop in one expression.
bool ModelRunner::fail(const std::string &why)
{
	problem_ = why;
	return false;
}

// Called before the operation itself, so a failing operation is the last line of the report.
void ModelRunner::note(const std::string &what)
{
	recent_.push_back(std::to_string(operations_) + ": " + what);
	if (recent_.size() > recent_kept)
		recent_.pop_front();
}

std::string ModelRunner::recent() const
{
	std::string out;
	for (const std::string &line : recent_)
		out += "  " + line + "\n";
	return out;
}

// Returns an empty string on agreement. It stops at the first problem, because model and database
// have parted there, and compares the whole contents only if every step agreed.
std::string run_model(ModelRunner &runner, uint64_t seed, long steps)
{
	RandomChoices choices(seed);
	bool ok = true;
	for (long i = 0; i < steps && ok; i++)
		ok = runner.step(choices);
	ok = ok && runner.check_contents();
	if (ok)
		return "";
	return "after operation " + std::to_string(runner.operations()) + ": " + runner.problem() +
		"\nthe last operations:\n" + runner.recent();
}
