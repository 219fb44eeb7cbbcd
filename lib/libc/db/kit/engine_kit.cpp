// SPDX-License-Identifier: MIT
#include "engine_kit.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <pthread.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool is_scheme_char(char c, bool first) noexcept
{
	bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
	if (first)
		return letter;
	return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// How many characters at the start of s can form a scheme.
size_t scheme_prefix(const char *s) noexcept
{
	size_t n = 0;
	while (s[n] != '\0' && is_scheme_char(s[n], n == 0))
		n++;
	return n;
}

}  // namespace

size_t scheme_length(const char *name) noexcept
{
	size_t n = scheme_prefix(name);
	return n > 0 && std::strncmp(name + n, "://", 3) == 0 ? n : 0;
}

bool valid_scheme(const char *scheme) noexcept
{
	size_t length = std::strlen(scheme);
	return length > 0 && scheme_prefix(scheme) == length;
}

bool has_scheme(const char *name, const char *scheme, const char **after) noexcept
{
	size_t length = scheme_length(name);
	// The lengths are compared first, since strncasecmp over length characters alone would also
	// accept a longer scheme that merely starts the same. On false, after is left unset.
	if (length == 0 || std::strlen(scheme) != length || strncasecmp(name, scheme, length) != 0)
		return false;
	*after = name + length + 3;
	return true;
}

// Call it only from inside a catch block: it rethrows the exception being handled to learn its
// type, and with none in flight the bare throw ends the process.
int errno_of_exception() noexcept
{
	try {
		throw;
	} catch (const std::bad_alloc &) {
		return ENOMEM;
	} catch (...) {
		return EIO;
	}
}

Outcome outcome_of_exception() noexcept
{
	int err = errno_of_exception();
	return Outcome::failed(err, err == ENOMEM ? "memory for the call" : "an exception inside the engine");
}

int bytes_of(const DBT &dbt, size_t limit, std::string_view &out) noexcept
{
	// Null data with size 0 is an empty item, not an error. A size equal to limit still passes,
	// and out is written only on success.
	if (dbt.data == nullptr && dbt.size != 0)
		return EINVAL;
	if (dbt.size > limit)
		return E2BIG;
	out = dbt.size != 0 ? std::string_view(static_cast<const char *>(dbt.data), dbt.size) : std::string_view();
	return 0;
}

int Group::begin() noexcept
{
	if (open_)
		return EINVAL;
	open_ = true;
	error_ = 0;
	return 0;
}

// Only the first error of an open group is kept, and only the call that records it gets true;
// end() then returns that error and resets the group for another begin().
bool Group::fail(int err) noexcept
{
	if (!open_ || error_ != 0)
		return false;
	error_ = err;
	return true;
}

int Group::end() noexcept
{
	int err = error_;
	open_ = false;
	error_ = 0;
	return err;
}

EngineHandle::EngineHandle() noexcept : db_state{0}
{
	// The fork handler is registered before the generation is read, so a fork after this point
	// makes the child's count differ from the one kept here.
	register_fork_watch();
	fork_generation = process_generation();
}

namespace {

// Copies where into failure, or leaves it empty when there is no memory
// for it.
void keep_where(LastFailure &failure, std::string_view where) noexcept
{
	// The copy may allocate and throw, which inside a noexcept function would end the process;
	// losing the text still leaves the error itself reported.
	try {
		failure.where.assign(where);
	} catch (...) {
		failure.where.clear();
	}
}

}  // namespace

int fail_call(EngineHandle &h, int err, const char *what, std::string_view where) noexcept
{
	h.failed = 1;
	h.failure.error = err;
	h.failure.what = what != nullptr ? what : "";
	keep_where(h.failure, where);
	// Set last, because the allocation in keep_where could change errno. The constant -1 lets a
	// caller return this call's result directly.
	errno = err;
	return -1;
}

const char *refusal_words(int err) noexcept
{
	switch (err) {
	case ESTALE:
		return "a handle used in a process it crossed fork() into";
	case ECANCELED:
		return "a call inside a group that failed";
	case EINVAL:
		return "an argument or a state of the handle the call does not take";
	case E2BIG:
		return "a key or data larger than the engine takes";
	case EPERM:
		return "a write on a handle opened read-only";
	default:
		return "a handle that cannot serve calls";
	}
}

void refuse_open(int err, const char *what)
{
	throw OpenRefused{err, what};
}

OpenRefused open_failure_of_exception() noexcept
{
	try {
		throw;
	} catch (const OpenRefused &refused) {
		return refused;
	} catch (...) {
		// The exception is still being handled here, so errno_of_exception can rethrow it once
		// more.
		int err = errno_of_exception();
		return OpenRefused{err, err == ENOMEM ? "memory for the open" : "an exception inside the engine"};
	}
}

namespace {

// One per thread, so a failed open in one thread does not overwrite what another is about to read.
// Nothing here clears it after an open that succeeds.
thread_local LastFailure open_failure;

}  // namespace

void note_open_failure(const OpenRefused &failure, std::string_view where) noexcept
{
	open_failure.error = failure.err;
	open_failure.what = failure.what != nullptr ? failure.what : "";
	keep_where(open_failure, where);
}

const LastFailure &last_open_failure() noexcept
{
	return open_failure;
}

// Sizes the next batch from the last one. Within the byte bound the limit doubles up to
// walk_most_records; past it, the count shrinks in proportion: 100 records that took four times
// walk_most_bytes lead to 25. The floor of 1 keeps a walk moving when a single record exceeds the
// bound.
size_t next_walk_batch(size_t limit, size_t count, size_t bytes) noexcept
{
	if (bytes <= walk_most_bytes)
		return std::min(limit * 2, walk_most_records);
	return std::max<size_t>(1, count * walk_most_bytes / bytes);
}

void ReadAhead::clear() noexcept
{
	bytes_.clear();
	records_.clear();
	next_ = 0;
}

// Records hold offsets, not pointers, because bytes_ may move as it grows. With 10 bytes stored, a
// key of 3 and data of 5 give key offset 10 and data offset 13.
void ReadAhead::add(std::string_view key, std::string_view data)
{
	// Bytes appended before a failure are past every record: harmless.
	Record r{bytes_.size(), key.size(), bytes_.size() + key.size(), data.size()};
	bytes_.append(key);
	bytes_.append(data);
	records_.push_back(r);
}

// The caller must know that an untaken record remains; nothing checks it. The pointers handed out
// lead into bytes_, so a later add() or clear() can invalidate them.
void ReadAhead::take(DBT &key, DBT &data) noexcept
{
	const Record &r = records_[next_++];
	key = DBT{bytes_.data() + r.key, r.key_size};
	data = DBT{bytes_.data() + r.data, r.data_size};
}

// The current record is the one take() handed out last, at next_ - 1; last_key() instead gives the
// newest one added, taken or not.
std::string_view ReadAhead::current_key() const noexcept
{
	if (next_ == 0)
		return {};
	const Record &r = records_[next_ - 1];
	return std::string_view(bytes_).substr(r.key, r.key_size);
}

std::string_view ReadAhead::last_key() const noexcept
{
	if (records_.empty())
		return {};
	const Record &r = records_.back();
	return std::string_view(bytes_).substr(r.key, r.key_size);
}

std::string_view ReadAhead::current_data() const noexcept
{
	if (next_ == 0)
		return {};
	const Record &r = records_[next_ - 1];
	return std::string_view(bytes_).substr(r.data, r.data_size);
}

namespace {

std::atomic<unsigned> generation{0};

void in_child_after_fork() noexcept
{
	// Runs in the child alone, so the parent's count stays and its handles remain valid there,
	// while the copies in the child no longer match.
	generation.fetch_add(1, std::memory_order_relaxed);
}

constexpr long long ns_per_ms = 1000000;
constexpr long long ns_per_s = 1000000000;
constexpr int longest_pause_ms = 10;

long long monotonic_ns() noexcept
{
	timespec t{};
	clock_gettime(CLOCK_MONOTONIC, &t);
	return static_cast<long long>(t.tv_sec) * ns_per_s + t.tv_nsec;
}

}  // namespace

void register_fork_watch() noexcept
{
	static std::once_flag registered;
	std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, in_child_after_fork); });
}

unsigned process_generation() noexcept
{
	return generation.load(std::memory_order_relaxed);
}

LockWait::LockWait(unsigned milliseconds) noexcept
    : deadline_ns_(monotonic_ns() + static_cast<long long>(milliseconds) * ns_per_ms)
{}

// Each pause is a millisecond longer than the one before, up to 10, and is cut to the time left:
// with 3 ms left, a pause of 7 sleeps 3. False means the deadline has passed and nothing was
// slept.
bool LockWait::pause() noexcept
{
	long long left = deadline_ns_ - monotonic_ns();
	if (left <= 0)
		return false;
	pauses_ = std::min(pauses_ + 1, longest_pause_ms);
	long long ns = std::min(left, pauses_ * ns_per_ms);
	timespec wake{};
	clock_gettime(CLOCK_MONOTONIC, &wake);
	// Carries into the seconds, as tv_nsec must stay below one second: 999,500,000 plus 2,000,000
	// becomes one second more and 1,500,000 ns.
	long long total = wake.tv_nsec + ns;
	wake.tv_sec += static_cast<time_t>(total / ns_per_s);
	wake.tv_nsec = static_cast<long>(total % ns_per_s);
	// The wake time is absolute, so sleeping again after a signal does not lengthen the pause.
	while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
	}
	return true;
}

namespace {

// How many symbolic links one path may pass through, as in Linux.
constexpr int most_links = 40;

// Keeps the slash, so a name can be appended directly: "a/b" gives "a/", "/b" gives "/", and "b"
// gives "./".
std::string directory_part(const std::string &path)
{
	size_t slash = path.find_last_of('/');
	return slash == std::string::npos ? "./" : path.substr(0, slash + 1);
}

// Resolves links in the last component only, rewriting path at each step. A missing name ends the
// loop with success, so a file can be created where a dangling link points.
int follow_links(std::string &path, int open_flags)
{
	for (int links = 0;; links++) {
		struct stat st;
		if (lstat(path.c_str(), &st) != 0)
			return errno == ENOENT ? 0 : errno;
		if (!S_ISLNK(st.st_mode))
			return 0;
		// As with open(), an exclusive create refuses a link even when its target does not exist.
		if ((open_flags & O_CREAT) && (open_flags & O_EXCL))
			return EEXIST;
		if ((open_flags & O_NOFOLLOW) || links == most_links)
			return ELOOP;
		char target[PATH_MAX];
		ssize_t n = readlink(path.c_str(), target, sizeof target);
		if (n < 0)
			return errno;
		// readlink neither terminates the text nor reports truncation, so a full buffer may hold a
		// cut target and is refused.
		if (n == 0 || static_cast<size_t>(n) == sizeof target)
			return n == 0 ? ENOENT : ENAMETOOLONG;
		std::string link(target, static_cast<size_t>(n));
		// A relative target counts from the link's own directory: "../c" read at "/a/b" becomes
		// "/a/../c".
		path = link[0] == '/' ? link : directory_part(path) + link;
	}
}

// A path that ends in "/" names a directory, or nothing a file can be.
int refuse_directory_path(const std::string &path)
{
	struct stat st;
	if (stat(path.c_str(), &st) != 0)
		return errno;
	return S_ISDIR(st.st_mode) ? EISDIR : ENOTDIR;
}

}  // namespace

int locate_in_directory(const char *path, int open_flags, FileLocation &out)
{
	std::string file = path;
	if (file.empty())
		return ENOENT;
	if (file.back() == '/')
		return refuse_directory_path(file);
	if (int err = follow_links(file, open_flags))
		return err;
	size_t slash = file.find_last_of('/');
	out.name = slash == std::string::npos ? file : file.substr(slash + 1);
	if (out.name.size() > NAME_MAX)
		return ENAMETOOLONG;
	char canonical[PATH_MAX];
	// Only the directory is resolved, since the file itself need not exist yet.
	if (realpath(directory_part(file).c_str(), canonical) == nullptr)
		return errno;
	// The root already ends in a slash, so none is added after it.
	out.path = std::string(canonical) + (canonical[1] == '\0' ? "" : "/") + out.name;
	// An O_PATH descriptor serves the *at calls but cannot be synced, which is why sync_directory
	// opens the directory again. On success the caller owns it.
	out.dir = open(canonical, O_PATH | O_DIRECTORY | O_CLOEXEC);
	return out.dir >= 0 ? 0 : errno;
}

int locate_file(const char *path, int open_flags, FileLocation &out)
{
	int err = locate_in_directory(path, open_flags, out);
	// PATH_MAX counts the terminating null, hence >=. The descriptor is closed here, so a failure
	// leaves none for the caller to close.
	if (err == 0 && out.path.size() >= PATH_MAX) {
		close(out.dir);
		out.dir = -1;
		err = ENAMETOOLONG;
	}
	return err;
}

int check_database_file(const struct stat &st) noexcept
{
	if (S_ISDIR(st.st_mode))
		return EISDIR;
	if (!S_ISREG(st.st_mode))
		return EINVAL;
	return st.st_nlink > 1 ? EMLINK : 0;
}

int create_temporary(int dir, mode_t mode, std::string &name, int &fd)
{
	static std::atomic<unsigned> made{0};
	for (int tries = 0; tries < 100; tries++) {
		char candidate[64];
		std::snprintf(candidate, sizeof candidate, ".ndbm-%ld-%u-%lld", static_cast<long>(getpid()),
			made.fetch_add(1), monotonic_ns() % ns_per_s);
		// O_EXCL is what guarantees a new file; the process id, counter and time only make
		// collisions rare, and a collision tries another name.
		fd = openat(dir, candidate, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
		if (fd >= 0) {
			name = candidate;
			return 0;
		}
		if (errno != EEXIST)
			return errno;
	}
	return EEXIST;
}

int rename_without_replacing(int dir, const std::string &from, const std::string &to) noexcept
{
	if (renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0)
		return 0;
	// These two errors can mean that the file system or kernel lacks RENAME_NOREPLACE; any other
	// is final.
	if (errno != EINVAL && errno != ENOSYS)
		return errno;
	// linkat fails with EEXIST when the new name is taken, so the fallback does not replace a file
	// either. The file has both names until the unlink.
	if (linkat(dir, from.c_str(), dir, to.c_str(), 0) != 0)
		return errno;
	unlinkat(dir, from.c_str(), 0);
	return 0;
}

int sync_directory(int dir) noexcept
{
	int readable = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	// A directory that may be searched but not read cannot be opened for syncing; that counts as
	// success, with no sync done.
	if (readable < 0)
		return errno == EACCES ? 0 : errno;
	// The error is saved before close(), which may change errno.
	int err = fsync(readable) == 0 ? 0 : errno;
	close(readable);
	return err;
}
