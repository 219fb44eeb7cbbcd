// SPDX-License-Identifier: MIT
// The LMDB engine's own promises, on real files in a temporary directory
// and real child processes.
#include "../reliability/bounded_child.h"
#include "../reliability/database_contents.h"
#include "../support/dbm_handle.h"
#include "../support/info_details.h"
#include "../support/temp_dir.h"
#include "lmdb_test_files.h"

#include <ndbm/db.h>

#include <gtest/gtest.h>
#include <lmdb.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Keys around the lengths where the engine splits a key into chunks
// (501 bytes a chunk), many of them sharing long prefixes.
std::vector<std::string> boundary_keys()
{
	std::vector<std::string> keys = {"", std::string(1, '\0'), "a", std::string(2, '\0')};
	for (size_t length : {499, 500, 501, 502, 1001, 1002, 1003, 1503, 4000, 70000})
		for (char last : {'\0', 'a', '\xff'}) {
			keys.push_back(std::string(length - 1, 'k') + last);
			keys.push_back(std::string(length - 1, '\xff') + last);
			keys.push_back(std::string(length - 1, '\0') + last);
		}
	keys.push_back(std::string(1 << 20, 'q'));
	return keys;
}

TEST(LmdbEngine, KeysOfAnyLengthAreFoundWalkedInByteOrderAndDeleted)
{
	TempDir dir;
	DbmHandle db = open_dbm(lmdb_name(dir));
	ASSERT_NE(db, nullptr) << std::strerror(errno);
	std::map<std::string, std::string> model;
	for (const std::string &key : boundary_keys()) {
		std::string data = "data of " + std::to_string(key.size()) + std::string(key.size() % 7, 'd');
		ASSERT_EQ(dbm_store(db.get(), as_datum(key), as_datum(data), DBM_INSERT), 0) << key.size();
		model[key] = data;
	}
	for (const auto &[key, data] : model) {
		EXPECT_EQ(as_string(dbm_fetch(db.get(), as_datum(key))), data) << key.size();
		EXPECT_EQ(dbm_store(db.get(), as_datum(key), as_datum("x"), DBM_INSERT), 1) << key.size();
	}
	std::vector<std::string> expected;
	for (const auto &[key, data] : model)
		expected.push_back(key);
	EXPECT_EQ(walk(db.get()), expected);
	// A positioned walk finds the first key not below each key and each
	// key with a byte more.
	for (const auto &[key, data] : model) {
		for (const std::string &from : {key, key + '\0'}) {
			DBT k{const_cast<char *>(from.data()), from.size()}, rk{}, rd{};
			auto it = model.lower_bound(from);
			int status = db_seek(db.get(), &k, &rk, &rd);
			if (it == model.end()) {
				EXPECT_EQ(status, 1);
				continue;
			}
			ASSERT_EQ(status, 0);
			EXPECT_EQ(std::string(static_cast<char *>(rk.data), rk.size), it->first);
		}
	}
	// A seek past the last key leaves the walk there: the next step finds
	// a key stored after it meanwhile, and no key before it.
	std::string past = model.rbegin()->first + "~";
	DBT k{past.data(), past.size()}, rk{}, rd{};
	ASSERT_EQ(db_seek(db.get(), &k, &rk, &rd), 1);
	ASSERT_EQ(dbm_store(db.get(), as_datum(past + "!"), as_datum("late"), DBM_REPLACE), 0);
	EXPECT_EQ(as_string(dbm_nextkey(db.get())), past + "!");
	EXPECT_EQ(dbm_nextkey(db.get()).dptr, nullptr);
	ASSERT_EQ(dbm_delete(db.get(), as_datum(past + "!")), 0);
	struct db_info info;
	ASSERT_EQ(db_info(db.get(), &info), 0);
	EXPECT_EQ(info.records, model.size());
	EXPECT_STREQ(info.engine, "lmdb");
	EXPECT_EQ(db_check(db.get()), 0);
	// Every other key goes; the nodes they alone used go with them.
	bool drop = false;
	for (auto it = model.begin(); it != model.end();) {
		if ((drop = !drop)) {
			ASSERT_EQ(dbm_delete(db.get(), as_datum(it->first)), 0);
			EXPECT_EQ(dbm_delete(db.get(), as_datum(it->first)), -1);
			it = model.erase(it);
		} else {
			++it;
		}
	}
	EXPECT_EQ(first_difference(read_all(db.get()).value_or(Records{}), model), "");
	EXPECT_EQ(db_check(db.get()), 0) << std::strerror(errno);
	for (const auto &[key, data] : std::map<std::string, std::string>(model))
		ASSERT_EQ(dbm_delete(db.get(), as_datum(key)), 0);
	ASSERT_EQ(db_info(db.get(), &info), 0);
	EXPECT_EQ(info.records, 0u);
	EXPECT_EQ(db_check(db.get()), 0);
}

// How a reader process comes to hold a read transaction, which it then
// dies in: true once it holds one.
struct HeldRead {
	const char *name;
	bool (*hold)(const std::string &name, const std::string &file);
};

const HeldRead held_reads[] = {
	{"lmdb_used_directly",
		[](const std::string &, const std::string &file) {
			MDB_env *env = nullptr;
			MDB_txn *txn = nullptr;
			return mdb_env_create(&env) == 0 && mdb_env_set_mapsize(env, size_t{1} << 30) == 0 &&
				mdb_env_open(env, file.c_str(), MDB_NOSUBDIR | MDB_RDONLY, 0) == 0 &&
				mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) == 0;
		}},
	// The engine's handle keeps its snapshot between calls after a fetch
	// that found its record.
	{"a_handle_idle_after_a_fetch",
		[](const std::string &name, const std::string &) {
			DBM *db = dbm_open(name.c_str(), O_RDONLY, 0);
			return db != nullptr && dbm_fetch(db, as_datum("k")).dptr != nullptr;
		}},
};

// A child process that holds a read as held does and then waits to be
// killed; -1 when it could not begin its read.
pid_t start_reader(const HeldRead &held, const std::string &name, const std::string &file)
{
	int ready[2];
	if (pipe(ready) != 0)
		return -1;
	pid_t reader = fork();
	if (reader == 0) {
		close(ready[0]);
		if (!held.hold(name, file))
			_exit(1);
		(void)!write(ready[1], "r", 1);
		pause();
		_exit(0);
	}
	close(ready[1]);
	char c = 0;
	bool began = reader > 0 && read(ready[0], &c, 1) == 1;
	close(ready[0]);
	if (reader > 0 && !began) {
		kill(reader, SIGKILL);
		waitpid(reader, nullptr, 0);
	}
	return began ? reader : -1;
}

void kill_reader(pid_t reader)
{
	kill(reader, SIGKILL);
	ASSERT_EQ(waitpid(reader, nullptr, 0), reader);
}

class LmdbKilledReader : public testing::TestWithParam<HeldRead> {};

// A reader that dies inside a read transaction leaves its slot in the
// lock file, holding its snapshot's pages from reuse; a writer clears it
// once a commit had to grow the file, so that replaces reuse pages and
// the file stays small.  The writer has replaced long enough before for
// its file to stop growing, so that it last looked for dead readers well
// before this one died.
TEST_P(LmdbKilledReader, HoldsNoPagesOnceAWriterCame)
{
	TempDir dir;
	std::string name = lmdb_name(dir), file = dir / "db.db";
	DbmHandle db = open_dbm(name);
	ASSERT_NE(db, nullptr);
	std::string data(2000, 'r');
	for (int i = 0; i < 200; i++) {
		data[1] = static_cast<char>(i);
		ASSERT_EQ(dbm_store(db.get(), as_datum("k"), as_datum(data), DBM_REPLACE), 0);
	}
	pid_t reader = start_reader(GetParam(), name, file);
	ASSERT_GT(reader, 0) << "the reader could not begin its read";
	kill_reader(reader);
	// db_info counts the dead reader's slot as stale, and leaves it.
	struct db_info info;
	for (int look = 0; look < 2; look++) {
		ASSERT_EQ(db_info(db.get(), &info), 0);
		EXPECT_EQ(detail_figure(info, "stale_readers"), 1u) << info.details;
	}
	off_t before = size_of(file);
	for (int i = 0; i < 2000; i++) {
		data[0] = static_cast<char>(i);
		ASSERT_EQ(dbm_store(db.get(), as_datum("k"), as_datum(data), DBM_REPLACE), 0)
			<< i << ": " << std::strerror(errno);
	}
	// Held pages would have grown the file by two pages a replace.
	EXPECT_LT(size_of(file), before + (256 << 10));
	ASSERT_EQ(db_info(db.get(), &info), 0);
	EXPECT_EQ(detail_figure(info, "stale_readers"), 0u) << info.details;
	EXPECT_GT(detail_figure(info, "free_pages").value_or(0), 0u) << info.details;
	EXPECT_EQ(detail_figure(info, "depth"), 1u) << info.details;
}

// The reader table, as db_info counts it: each process that holds a read
// is one live reader, one that died holding it one stale.
TEST(LmdbEngine, InfoCountsLiveAndStaleReadersAndTheTreesDepth)
{
	TempDir dir;
	std::string name = lmdb_name(dir), file = dir / "db.db";
	DbmHandle db = open_dbm(name);
	ASSERT_NE(db, nullptr);
	for (int i = 0; i < 2000; i++)
		ASSERT_EQ(dbm_store(db.get(), as_datum("key" + std::to_string(i)), as_datum(std::string(100, 'd')),
				  DBM_REPLACE),
			0);
	ASSERT_EQ(dbm_store(db.get(), as_datum("k"), as_datum("d"), DBM_REPLACE), 0);
	struct db_info info;
	ASSERT_EQ(db_info(db.get(), &info), 0);
	uint64_t own = detail_figure(info, "readers").value_or(0);
	EXPECT_EQ(detail_figure(info, "stale_readers"), 0u) << info.details;
	EXPECT_EQ(detail_figure(info, "depth"), 2u) << info.details;
	EXPECT_EQ(detail_figure(info, "free_pages").has_value(), true) << info.details;
	pid_t reader = start_reader(held_reads[1], name, file);  // a handle idle after a fetch
	ASSERT_GT(reader, 0) << "the reader could not begin its read";
	ASSERT_EQ(db_info(db.get(), &info), 0);
	EXPECT_EQ(detail_figure(info, "readers"), own + 1) << info.details;
	EXPECT_EQ(detail_figure(info, "stale_readers"), 0u) << info.details;
	kill_reader(reader);
	ASSERT_EQ(db_info(db.get(), &info), 0);
	EXPECT_EQ(detail_figure(info, "readers"), own) << info.details;
	EXPECT_EQ(detail_figure(info, "stale_readers"), 1u) << info.details;
}

INSTANTIATE_TEST_SUITE_P(Cases, LmdbKilledReader, testing::ValuesIn(held_reads),
	[](const testing::TestParamInfo<HeldRead> &info) { return std::string(info.param.name); });

// The map grows under stores alone and under a group, past the map every
// handle began with; a handle of another process, open all the while,
// follows it and reads everything.
TEST(LmdbEngine, TheMapGrowsWithoutASizeGivenAndOtherProcessesFollowIt)
{
	TempDir dir;
	std::string name = lmdb_name(dir);
	setenv("NDBM_LMDB_MAP_BYTES", "1048576", 1);
	DbmHandle db = open_dbm(name);
	ASSERT_NE(db, nullptr);
	int go[2], done[2];
	ASSERT_EQ(pipe(go), 0);
	ASSERT_EQ(pipe(done), 0);
	pid_t other = fork();
	ASSERT_GE(other, 0);
	if (other == 0) {
		DbmHandle mine = open_dbm(name, O_RDONLY);
		char c = 0;
		(void)!write(done[1], "o", 1);
		if (mine == nullptr || read(go[0], &c, 1) != 1)
			_exit(2);
		std::optional<Records> all = read_all(mine.get());
		_exit(all && all->size() == 1200 ? 0 : 1);
	}
	char c = 0;
	ASSERT_EQ(read(done[0], &c, 1), 1);
	std::string data(4000, 'g');
	for (int i = 0; i < 400; i++)
		ASSERT_EQ(dbm_store(db.get(), as_datum("single" + std::to_string(i)), as_datum(data), DBM_REPLACE), 0)
			<< std::strerror(errno);
	ASSERT_EQ(db_begin(db.get()), 0);
	for (int i = 0; i < 800; i++)
		ASSERT_EQ(dbm_store(db.get(), as_datum("group" + std::to_string(i)), as_datum(data), DBM_REPLACE), 0)
			<< std::strerror(errno);
	EXPECT_EQ(as_string(dbm_fetch(db.get(), as_datum("group0"))), data);
	ASSERT_EQ(db_commit(db.get()), 0) << std::strerror(errno);
	unsetenv("NDBM_LMDB_MAP_BYTES");
	EXPECT_GT(size_of(dir / "db.db"), 4 << 20);
	ASSERT_EQ(write(go[1], "g", 1), 1);
	int status = 0;
	ASSERT_EQ(waitpid(other, &status, 0), other);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
	EXPECT_EQ(db_check(db.get()), 0);
}

// Where a meta page of LMDB 0.9 holds the page size and the last page.
constexpr off_t page_size_at = 40, last_page_at = 136;

// Makes the database of file look 1 TiB large, its last page the one
// before 1 TiB: both meta pages say so, and the file, sparse, is that
// long.  Returns "" or why not.
std::string make_one_tebibyte_long(const std::string &file)
{
	int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
	uint32_t page = 0;
	if (fd < 0 || pread(fd, &page, sizeof page, page_size_at) != static_cast<ssize_t>(sizeof page) || page == 0)
		return std::string("the file's page size: ") + std::strerror(errno);
	uint64_t last = (uint64_t{1} << 40) / page - 2;
	std::string why;
	for (off_t meta : {off_t{0}, static_cast<off_t>(page)})
		if (pwrite(fd, &last, sizeof last, meta + last_page_at) != static_cast<ssize_t>(sizeof last))
			why = std::string("the meta pages: ") + std::strerror(errno);
	if (why.empty() && ftruncate(fd, static_cast<off_t>((last + 1) * page)) != 0)
		why = skipped_prefix + "no file of 1 TiB here: " + std::strerror(errno);
	close(fd);
	return why;
}

struct LargestCase {
	const char *name;
	const char *map_bytes;  // NDBM_LMDB_MAP_BYTES, for a growing map; null for a fixed map
};

const LargestCase largest_cases[] = {{"fixed_map", nullptr}, {"growing_map", "1048576"}};

class LmdbLargest : public testing::TestWithParam<LargestCase> {};

// A database grows up to 1 TiB, the largest map of any process, and no
// further, whatever its map: a store or a group that would pass it fails
// with EFBIG and changes nothing.
TEST_P(LmdbLargest, ADatabaseGrowsUpToOneTebibyteAndNoFurther)
{
	if (!address_space_unlimited())
		GTEST_SKIP() << "the address space is limited: no map of 1 TiB";
	TempDir dir;
	std::string name = lmdb_name(dir), file = dir / "db.db";
	{
		DbmHandle db = open_dbm(name);
		ASSERT_NE(db, nullptr);
		ASSERT_EQ(dbm_store(db.get(), as_datum("k"), as_datum("v"), DBM_REPLACE), 0);
	}
	std::string why = make_one_tebibyte_long(file);
	if (why.rfind(skipped_prefix, 0) == 0)
		GTEST_SKIP() << why;
	ASSERT_EQ(why, "");
	off_t length = size_of(file);
	if (GetParam().map_bytes != nullptr)
		setenv("NDBM_LMDB_MAP_BYTES", GetParam().map_bytes, 1);
	DbmHandle db = open_dbm(name);
	unsetenv("NDBM_LMDB_MAP_BYTES");
	ASSERT_NE(db, nullptr) << std::strerror(errno);
	std::string big(1 << 20, 'b');
	errno = 0;
	EXPECT_EQ(dbm_store(db.get(), as_datum("big"), as_datum(big), DBM_REPLACE), -1);
	EXPECT_EQ(errno, EFBIG);
	ASSERT_EQ(db_begin(db.get()), 0);
	errno = 0;
	EXPECT_EQ(dbm_store(db.get(), as_datum("big"), as_datum(big), DBM_REPLACE), -1);
	EXPECT_EQ(errno, EFBIG);
	EXPECT_EQ(db_commit(db.get()), -1);
	EXPECT_EQ(as_string(dbm_fetch(db.get(), as_datum("k"))), "v");
	EXPECT_EQ(dbm_fetch(db.get(), as_datum("big")).dptr, nullptr);
	EXPECT_EQ(size_of(file), length);
}

INSTANTIATE_TEST_SUITE_P(Cases, LmdbLargest, testing::ValuesIn(largest_cases),
	[](const testing::TestParamInfo<LargestCase> &info) { return std::string(info.param.name); });

// A writer inside a group, in another process, makes no reader wait; a
// second writer waits as long as its handle says, then fails with EAGAIN.
TEST(LmdbEngine, ReadersNeverWaitForAWriterAndWritersWaitAsSet)
{
	TempDir dir;
	std::string name = lmdb_name(dir);
	DbmHandle db = open_dbm(name);
	ASSERT_NE(db, nullptr);
	ASSERT_EQ(dbm_store(db.get(), as_datum("k"), as_datum("committed"), DBM_REPLACE), 0);
	int ready[2], finish[2];
	ASSERT_EQ(pipe(ready), 0);
	ASSERT_EQ(pipe(finish), 0);
	pid_t writer = fork();
	ASSERT_GE(writer, 0);
	if (writer == 0) {
		DbmHandle mine = open_dbm(name, O_RDWR);
		char c = 0;
		if (mine == nullptr || db_begin(mine.get()) != 0 ||
			dbm_store(mine.get(), as_datum("k"), as_datum("in the group"), DBM_REPLACE) != 0)
			_exit(1);
		(void)!write(ready[1], "w", 1);
		(void)!read(finish[0], &c, 1);
		_exit(db_commit(mine.get()) == 0 ? 0 : 1);
	}
	char c = 0;
	ASSERT_EQ(read(ready[0], &c, 1), 1);
	DbmHandle reader = open_dbm(name, O_RDONLY);
	ASSERT_NE(reader, nullptr);
	ASSERT_EQ(db_set_wait(reader.get(), 0), 0);
	EXPECT_EQ(as_string(dbm_fetch(reader.get(), as_datum("k"))), "committed");
	EXPECT_EQ(walk(reader.get()).size(), 1u);
	ASSERT_EQ(db_set_wait(db.get(), 50), 0);
	errno = 0;
	EXPECT_EQ(dbm_store(db.get(), as_datum("k2"), as_datum("x"), DBM_REPLACE), -1);
	EXPECT_EQ(errno, EAGAIN);
	ASSERT_EQ(write(finish[1], "f", 1), 1);
	int status = 0;
	ASSERT_EQ(waitpid(writer, &status, 0), writer);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	EXPECT_EQ(as_string(dbm_fetch(reader.get(), as_datum("k"))), "in the group");
	dbm_clearerr(db.get());
	EXPECT_EQ(dbm_store(db.get(), as_datum("k2"), as_datum("x"), DBM_REPLACE), 0);
}

// Compaction puts a new file in place: only a handle alone on the
// database may, and the space of deleted records goes back.
TEST(LmdbEngine, CompactionNeedsTheDatabaseAloneAndGivesSpaceBack)
{
	TempDir dir;
	std::string name = lmdb_name(dir);
	DbmHandle db = open_dbm(name);
	ASSERT_NE(db, nullptr);
	std::string data(3000, 'c');
	for (int i = 0; i < 600; i++)
		ASSERT_EQ(dbm_store(db.get(), as_datum(std::to_string(i)), as_datum(data), DBM_REPLACE), 0);
	for (int i = 0; i < 600; i += 6)
		ASSERT_EQ(dbm_store(db.get(), as_datum("kept" + std::to_string(i)), as_datum("k"), DBM_REPLACE), 0);
	for (int i = 0; i < 600; i++)
		ASSERT_EQ(dbm_delete(db.get(), as_datum(std::to_string(i))), 0);
	std::optional<Records> before = read_all(db.get());
	{
		DbmHandle other = open_dbm(name, O_RDONLY);
		ASSERT_NE(other, nullptr);
		errno = 0;
		EXPECT_EQ(db_compact(db.get()), -1);
		EXPECT_EQ(errno, EBUSY);
		std::string problem = in_bounded_child([&] {
			DbmHandle theirs = open_dbm(name, O_RDONLY);
			return theirs != nullptr ? "" : std::string("a child cannot open: ") + std::strerror(errno);
		});
		EXPECT_EQ(problem, "");
	}
	dbm_clearerr(db.get());
	off_t big = size_of(dir / "db.db");
	ASSERT_EQ(db_compact(db.get()), 0) << std::strerror(errno);
	EXPECT_LT(size_of(dir / "db.db"), big / 4);
	EXPECT_EQ(read_all(db.get()), before);
	EXPECT_EQ(db_check(db.get()), 0) << "the compacted file";
	ASSERT_EQ(dbm_store(db.get(), as_datum("after"), as_datum("compaction"), DBM_REPLACE), 0);
	EXPECT_EQ(db_check(db.get()), 0);
	db.reset();
	std::optional<Records> reopened = read_all(name, O_RDONLY);
	ASSERT_TRUE(reopened);
	EXPECT_EQ(reopened->count("after"), 1u);
}

// LMDB's writer lock belongs to the thread that took it: a group is ended
// by the thread that began it.
TEST(LmdbEngine, AGroupIsEndedByTheThreadThatBeganIt)
{
	TempDir dir;
	DbmHandle db = open_dbm(lmdb_name(dir));
	ASSERT_NE(db, nullptr);
	ASSERT_EQ(db_begin(db.get()), 0);
	ASSERT_EQ(dbm_store(db.get(), as_datum("k"), as_datum("v"), DBM_REPLACE), 0);
	int commit = 0, rollback = 0, err_commit = 0, err_rollback = 0;
	std::thread other([&] {
		commit = db_commit(db.get());
		err_commit = errno;
		rollback = db_rollback(db.get());
		err_rollback = errno;
	});
	other.join();
	EXPECT_EQ(commit, -1);
	EXPECT_EQ(err_commit, EBUSY);
	EXPECT_EQ(rollback, -1);
	EXPECT_EQ(err_rollback, EBUSY);
	EXPECT_EQ(db_commit(db.get()), 0);
	EXPECT_EQ(as_string(dbm_fetch(db.get(), as_datum("k"))), "v");
}

// A staged database takes its name whole, never over another.
TEST(LmdbEngine, AStagedDatabaseTakesItsNameWholeOrNotAtAll)
{
	TempDir dir;
	std::string name = lmdb_name(dir);
	DB *staged = db_open_staged(name.c_str(), 0644);
	ASSERT_NE(staged, nullptr) << std::strerror(errno);
	for (int i = 0; i < 100; i++)
		ASSERT_EQ(dbm_store(staged, as_datum(std::to_string(i)), as_datum("staged"), DBM_REPLACE), 0);
	EXPECT_EQ(size_of(dir / "db.db"), -1);
	ASSERT_EQ(db_publish(staged, 0), 0) << std::strerror(errno);
	std::optional<Records> published = read_all(dir / "db", O_RDONLY);
	ASSERT_TRUE(published);
	EXPECT_EQ(published->size(), 100u);
	// A staged database for a name that has one publishes only in its
	// place (lmdb_replace_test.cpp), and leaves the name as it is.
	DB *over = db_open_staged(name.c_str(), 0644);
	ASSERT_NE(over, nullptr) << std::strerror(errno);
	ASSERT_EQ(dbm_store(over, as_datum("0"), as_datum("over"), DBM_REPLACE), 0);
	errno = 0;
	EXPECT_EQ(db_publish(over, 0), -1);
	EXPECT_EQ(errno, EEXIST);
	// A handle that is not staged is refused and stays open.
	DbmHandle plain = open_dbm(name, O_RDONLY);
	ASSERT_NE(plain, nullptr);
	errno = 0;
	EXPECT_EQ(db_publish(plain.get(), 0), -1);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(walk(plain.get()).size(), 100u);
	plain.reset();
	std::string other = "lmdb://" + (dir / "other");
	DB *second = db_open_staged(other.c_str(), 0644);
	ASSERT_NE(second, nullptr);
	DbmHandle taken = open_dbm(other);
	ASSERT_NE(taken, nullptr);
	errno = 0;
	EXPECT_EQ(db_publish(second, 0), -1);
	EXPECT_EQ(errno, EEXIST);
	EXPECT_EQ(dir.entries(), (std::vector<std::string>{"db.db", "db.db-lock", "other.db", "other.db-lock"}));
}

}  // namespace
