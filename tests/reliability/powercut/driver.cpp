// SPDX-License-Identifier: MIT
#include "driver.h"

#include "../printable.h"
#include "../../support/dbm_handle.h"

#include <ndbm/db.h>

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <vector>

namespace powercut {

namespace {

// Runs database calls for a workload, keeps in memory the records they should leave, and throws
// once a result disagrees. A marked call lies between a begin mark and a done mark that carries
// its effects, so a call whose check throws has the first mark without the second. Marks go to the
// function found in the process under mark_symbol, or nowhere when there is none. A group is one
// such call: begin opens it, changes gather in in_group_, and commit or fail_group closes it, so
// no other marked call belongs in between.
void no_mark(LogKind, uint64_t, const void *, uint64_t) {}

MarkFunction find_mark()
{
	void *symbol = dlsym(RTLD_DEFAULT, mark_symbol);
	return symbol != nullptr ? reinterpret_cast<MarkFunction>(symbol) : no_mark;
}

// A missing file counts as 0 bytes, so a caller can take the larger of two sizes without asking
// whether both files exist.
uint64_t file_size(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Limits how far this process may grow a file while it lives.
class FileSizeLimit {
public:
	explicit FileSizeLimit(uint64_t bytes)
	{
		getrlimit(RLIMIT_FSIZE, &saved_);
		rlimit limit = saved_;
		// Only the soft limit changes. The hard limit stays as it was, which lets the destructor
		// raise the soft one again without privilege.
		limit.rlim_cur = bytes;
		setrlimit(RLIMIT_FSIZE, &limit);
	}
	~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &saved_); }
	FileSizeLimit(const FileSizeLimit &) = delete;
	FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
	rlimit saved_;
};

}  // namespace

Driver::Driver(std::string file) : file_(std::move(file)), mark_(find_mark()) {}

Driver::~Driver()
{
	if (db_ != nullptr)
		dbm_close(db_);
}

// The text of errno is added only when it is not 0, so callers clear errno before the library call
// to keep an older error out of the message.
void Driver::expect(bool ok, const std::string &what) const
{
	if (!ok)
		throw std::runtime_error("call " + std::to_string(call_) + ": " + what +
			(errno != 0 ? std::string(" (") + std::strerror(errno) + ")" : ""));
}

void Driver::begin_call()
{
	effects_.clear();
	mark_(LogKind::call_begin, call_, nullptr, 0);
}

void Driver::done_call(CallKind kind)
{
	std::string bytes = encode(CallRecord{kind, effects_});
	mark_(LogKind::call_done, call_, bytes.data(), bytes.size());
	// The number goes up only after the done mark, so both marks of a call carry the same one.
	call_++;
}

void Driver::apply(Records &records, const Effect &e)
{
	switch (e.op) {
	case Effect::put:
		records[e.key] = e.data;
		break;
	case Effect::erase:
		records.erase(e.key);
		break;
	case Effect::clear:
		records.clear();
		break;
	case Effect::create:
		break;
	}
}

void Driver::check_all(DBM *db, const Records &expected, const char *when) const
{
	std::optional<Records> found = read_all(db);
	// This throws when the read failed, before found is dereferenced below.
	expect(found.has_value(), std::string("reading the records ") + when + " failed");
	std::string difference = first_difference(*found, expected);
	expect(difference.empty(), std::string("the database ") + when + " " + difference);
}

void Driver::create()
{
	begin_call();
	errno = 0;
	// O_EXCL makes the call fail on a database that already exists, so the empty records_ of a new
	// driver match the file.
	db_ = dbm_open(file_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
	expect(db_ != nullptr, "dbm_open with O_CREAT failed");
	effects_.push_back({Effect::create, {}, {}});
	done_call(CallKind::open_create);
}

void Driver::open()
{
	begin_call();
	errno = 0;
	db_ = dbm_open(file_.c_str(), O_RDWR, 0);
	expect(db_ != nullptr, "dbm_open failed");
	done_call(CallKind::open);
}

void Driver::open_truncate()
{
	begin_call();
	errno = 0;
	db_ = dbm_open(file_.c_str(), O_RDWR | O_TRUNC, 0);
	expect(db_ != nullptr, "dbm_open with O_TRUNC failed");
	effects_.push_back({Effect::clear, {}, {}});
	records_.clear();
	done_call(CallKind::open_truncate);
}

void Driver::close()
{
	begin_call();
	dbm_close(db_);
	// The destructor closes any handle still set, so a closed one must be null here.
	db_ = nullptr;
	done_call(CallKind::close);
}

void Driver::abandon()
{
	// reachable to the very end, so that no leak checker takes it for one
	static auto *abandoned = new std::vector<DBM *>;
	abandoned->push_back(db_);
	db_ = nullptr;
}

void Driver::read_only_check()
{
	begin_call();
	errno = 0;
	DbmHandle reader(dbm_open(file_.c_str(), O_RDONLY, 0));
	expect(reader != nullptr, "dbm_open with O_RDONLY failed");
	check_all(reader.get(), records_, "read-only");
	// The reader closes before the done mark, so whatever its closing does belongs to this call.
	reader.reset();
	done_call(CallKind::open);
}

void Driver::checked_store(Records &now, const std::string &key, const std::string &data, int mode)
{
	errno = 0;
	bool exists = now.count(key) != 0;
	int status = dbm_store(db_, as_datum(key), as_datum(data), mode);
	// Storing a present key with DBM_INSERT must return 1 and leave the old data; any other store
	// must return 0.
	expect(status == (mode == DBM_INSERT && exists ? 1 : 0),
		"dbm_store of " + printable(key) + " returned " + std::to_string(status));
	if (mode == DBM_INSERT && exists)
		return;  // the store changed nothing
	effects_.push_back({Effect::put, key, data});
	apply(now, effects_.back());
}

void Driver::checked_remove(Records &now, const std::string &key)
{
	errno = 0;
	bool exists = now.count(key) != 0;
	int status = dbm_delete(db_, as_datum(key));
	// Deleting a missing key must return -1. Its erase is still recorded, and applying it to
	// records without the key changes nothing.
	expect(status == (exists ? 0 : -1), "dbm_delete of " + printable(key) + " returned " + std::to_string(status));
	effects_.push_back({Effect::erase, key, {}});
	apply(now, effects_.back());
}

void Driver::store(const std::string &key, const std::string &data, int mode)
{
	begin_call();
	checked_store(records_, key, data, mode);
	done_call(CallKind::store);
}

void Driver::remove(const std::string &key)
{
	begin_call();
	checked_remove(records_, key);
	done_call(CallKind::remove);
}

void Driver::group_store(const std::string &key, const std::string &data, int mode)
{
	checked_store(in_group_, key, data, mode);
}

void Driver::group_remove(const std::string &key)
{
	checked_remove(in_group_, key);
}

void Driver::compact()
{
	begin_call();
	errno = 0;
	expect(db_compact(db_) == 0, "db_compact failed");
	check_all(db_, records_, "after db_compact");
	done_call(CallKind::compact);
}

void Driver::sync()
{
	begin_call();
	errno = 0;
	expect(db_->sync(db_, 0) == 0, "the sync slot failed");
	done_call(CallKind::sync);
}

void Driver::begin()
{
	begin_call();
	errno = 0;
	expect(db_begin(db_) == 0, "db_begin failed");
	// The group works on a copy, so records_ still holds the state before the group if it fails.
	in_group_ = records_;
}

void Driver::commit()
{
	errno = 0;
	expect(db_commit(db_) == 0, "db_commit failed");
	// Reached only after db_commit returned 0, since expect throws otherwise.
	records_ = in_group_;
	done_call(CallKind::group);
}

void Driver::fail_group(const std::string &key, const std::string &data)
{
	{
		const char *engine = nullptr;
		char path[4096];
		std::string file = db_resolve(file_.c_str(), &engine, path, sizeof path) == 0 ? path : file_ + ".db";
		// The limit holds for each file on its own. With a database of 8192 bytes and a log of
		// 32768 it is 32768, so the log cannot grow at all. The enclosing block ends the limit
		// before the records are read back.
		FileSizeLimit limit(std::max(file_size(file), file_size(file + "-wal")));
		int status = dbm_store(db_, as_datum(key), as_datum(data), DBM_REPLACE);
		int committed = db_commit(db_);
		// The store may fail already or leave the failure to the commit, so its status is only
		// reported and the commit alone is checked.
		expect(committed == -1,
			"db_commit of a group past the file size limit returned " + std::to_string(committed) +
				" after a store that returned " + std::to_string(status));
	}
	dbm_clearerr(db_);
	check_all(db_, records_, "after a failed group");
	// The stores and deletes earlier in the group left their effects here; none took hold, so the
	// done mark must carry none.
	effects_.clear();
	done_call(CallKind::failed_group);
}

std::optional<std::string> Driver::walk_step(datum key)
{
	// A null key stands both for the end of the walk and for a failure; dbm_error tells them
	// apart.
	if (key.dptr == nullptr) {
		expect(dbm_error(db_) == 0, "a walk step failed");
		return std::nullopt;
	}
	std::string k = as_string(key);
	expect(records_.count(k) != 0, "a walk returned " + printable(k) + ", which is not stored");
	return k;
}

std::optional<std::string> Driver::first_key()
{
	return walk_step(dbm_firstkey(db_));
}

std::optional<std::string> Driver::next_key()
{
	return walk_step(dbm_nextkey(db_));
}

}  // namespace powercut
