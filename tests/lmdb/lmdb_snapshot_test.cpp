// SPDX-License-Identifier: MIT
// What a handle of the LMDB engine promises about the snapshot it keeps
// between calls: the bytes a call returned stay as they were until the
// next call on the handle, whatever other handles and processes write
// meanwhile, the map grows or the process forks; every call still sees
// each store acknowledged before it began; and a handle holds a snapshot
// between calls only after a call that returned bytes of it, so that a
// writer beside idle handles reuses its pages.
#include "../reliability/bounded_child.h"
#include "../reliability/database_contents.h"
#include "../reliability/model_runner.h"
#include "../reliability/run_config.h"
#include "../support/dbm_handle.h"
#include "../support/temp_dir.h"
#include "lmdb_test_files.h"

#include <ndbm/db.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

std::string key_of(int i)
{
	return (i < 10 ? "k0" : "k") + std::to_string(i);
}

// Data that says which record and version it is, size bytes long.
std::string data_of(const std::string &key, int version, size_t size)
{
	std::string unit = key + "#" + std::to_string(version) + "|", data;
	while (data.size() < size)
		data += unit;
	data.resize(size);
	return data;
}

DBT as_dbt(const std::string &s)
{
	return DBT{const_cast<char *>(s.data()), s.size()};
}

std::string as_string(const DBT &d)
{
	return std::string(static_cast<const char *>(d.data), d.size);
}

// Stores records k00... at version, in one group.
bool store_all(DB *db, int records, size_t size, int version)
{
	if (db_begin(db) != 0)
		return false;
	for (int i = 0; i < records; i++) {
		std::string key = key_of(i), data = data_of(key, version, size);
		if (dbm_store(db, as_datum(key), as_datum(data), DBM_REPLACE) != 0)
			return false;
	}
	return db_commit(db) == 0;
}

// What another process does while a handle holds bytes of k10: every
// record rewritten, a round a commit, so that pages freed by one round
// are free for the next but one; then k11 deleted and k10a stored.
std::string rewrite_in_another_process(const std::string &name, int records, size_t size, int rounds)
{
	return in_bounded_child([&]() -> std::string {
		DbmHandle own = open_dbm(name, O_RDWR);
		if (own == nullptr)
			return std::string("open: ") + std::strerror(errno);
		for (int round = 1; round <= rounds; round++)
			if (!store_all(own.get(), records, size, round))
				return std::string("rewrite: ") + std::strerror(errno);
		if (dbm_delete(own.get(), as_datum("k11")) != 0 ||
			dbm_store(own.get(), as_datum("k10a"), as_datum("stored after"), DBM_REPLACE) != 0)
			return std::string("delete or store: ") + std::strerror(errno);
		return "";
	});
}

// Bytes a call returned, with a copy of what they were.
struct Held {
	DBT bytes;
	std::string then;

	explicit Held(DBT b) : bytes(b), then(as_string(b)) {}
	bool intact() const { return as_string(bytes) == then; }
};

struct HoldCase {
	const char *name;
	size_t data_bytes;
	bool walks;  // leaves a walk standing on k10
	// Makes the call whose bytes are held: a fetch, a step or a seek of k10.
	std::vector<Held> (*hold)(DB *db);
};

std::vector<Held> fetch_k10(DB *db)
{
	std::string key = "k10";
	DBT k = as_dbt(key), d{};
	if (db->get(db, &k, &d, 0) != 0)
		return {};
	return {Held(d)};
}

std::vector<Held> step_to_k10(DB *db)
{
	DBT k{}, d{};
	for (int status = db->seq(db, &k, &d, DB_SEQ_FIRST); status == 0; status = db->seq(db, &k, &d, DB_SEQ_NEXT))
		if (as_string(k) == "k10")
			return {Held(k), Held(d)};
	return {};
}

std::vector<Held> seek_k10(DB *db)
{
	std::string key = "k10";
	DBT k = as_dbt(key), rk{}, rd{};
	if (db_seek(db, &k, &rk, &rd) != 0)
		return {};
	return {Held(rk), Held(rd)};
}

const HoldCase hold_cases[] = {
	{"fetch", 300, false, fetch_k10},
	{"fetch_of_a_large_record", 12000, false, fetch_k10},
	{"walk_step", 300, true, step_to_k10},
	{"walk_step_of_a_large_record", 12000, true, step_to_k10},
	{"seek", 300, true, seek_k10},
};

class LmdbHeldBytes : public testing::TestWithParam<HoldCase> {};

TEST_P(LmdbHeldBytes, StayAsTheyWereUntilTheNextCallWhileAnotherProcessRewritesTheirPages)
{
	const HoldCase &c = GetParam();
	const int records = 64, rounds = 6;
	TempDir dir;
	std::string name = lmdb_name(dir);
	DbmHandle db = open_dbm(name);
	ASSERT_NE(db, nullptr);
	ASSERT_TRUE(store_all(db.get(), records, c.data_bytes, 0));
	std::vector<Held> held = c.hold(db.get());
	ASSERT_FALSE(held.empty());
	EXPECT_EQ(rewrite_in_another_process(name, records, c.data_bytes, rounds), "");
	for (const Held &h : held)
		EXPECT_TRUE(h.intact()) << "bytes of " << h.then.substr(0, 8) << " changed under the handle";
	// The next call sees what the other process committed.
	EXPECT_EQ(as_string(dbm_fetch(db.get(), as_datum("k10"))), data_of("k10", rounds, c.data_bytes));
	if (c.walks) {
		// The walk goes on right after k10 in what is there now.
		EXPECT_EQ(as_string(dbm_nextkey(db.get())), "k10a");
		EXPECT_EQ(as_string(dbm_nextkey(db.get())), "k12");
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, LmdbHeldBytes, testing::ValuesIn(hold_cases),
	[](const testing::TestParamInfo<HoldCase> &info) { return std::string(info.param.name); });

// A writer process that stores what its parent asks for, one commit a
// request, and answers once dbm_store has returned: the store is then
// acknowledged.
class AcknowledgingWriter {
public:
	explicit AcknowledgingWriter(const std::string &name)
	{
		if (pipe(ask_) != 0 || pipe(answer_) != 0)
			return;
		pid_ = fork();
		if (pid_ != 0) {
			close_end(ask_[0]);
			close_end(answer_[1]);
			return;
		}
		close_end(ask_[1]);
		close_end(answer_[0]);
		alarm(60);
		DbmHandle own = open_dbm(name, O_RDWR);
		char request[64];
		for (;;) {
			ssize_t n = read(ask_[0], request, sizeof request);
			if (n <= 0)
				_exit(0);
			std::string key(request, static_cast<size_t>(n)), data = "stored " + key;
			key = key.substr(0, key.find(' '));
			char result =
				own != nullptr && dbm_store(own.get(), as_datum(key), as_datum(data), DBM_REPLACE) == 0
				? 'y'
				: 'n';
			if (write(answer_[1], &result, 1) != 1)
				_exit(1);
		}
	}
	~AcknowledgingWriter()
	{
		close_end(ask_[1]);
		if (pid_ > 0)
			waitpid(pid_, nullptr, 0);
		close_end(answer_[0]);
	}
	// Has the writer store "stored " + request under request's first word.
	bool store(const std::string &request)
	{
		char result = 0;
		return write(ask_[1], request.data(), request.size()) == static_cast<ssize_t>(request.size()) &&
			read(answer_[0], &result, 1) == 1 && result == 'y';
	}

private:
	static void close_end(int &fd) noexcept
	{
		if (fd >= 0)
			close(fd);
		fd = -1;
	}

	int ask_[2] = {-1, -1}, answer_[2] = {-1, -1};
	pid_t pid_ = -1;
};

// Each round holds a snapshot in one way, has another process store k
// and acknowledge it, and then makes the call that must see the store.
TEST(LmdbSnapshot, NeverHidesAStoreAcknowledgedBeforeACallBegan)
{
	TempDir dir;
	std::string name = lmdb_name(dir);
	DbmHandle db = open_dbm(name);
	ASSERT_NE(db, nullptr);
	for (const char *key : {"a", "k", "z"})
		ASSERT_EQ(dbm_store(db.get(), as_datum(key), as_datum("first"), DBM_REPLACE), 0);
	AcknowledgingWriter writer(name);
	DB *h = db.get();
	for (int round = 0; round < 20; round++) {
		std::string request = "k " + std::to_string(round), stored = "stored " + request;
		// A fetch that found its record holds the snapshot.
		ASSERT_NE(dbm_fetch(h, as_datum("k")).dptr, nullptr);
		ASSERT_TRUE(writer.store(request));
		EXPECT_EQ(as_string(dbm_fetch(h, as_datum("k"))), stored) << "a fetch after a fetch";
		// A walk standing on k holds it, and could answer the fetch of k.
		request += "w";
		stored += "w";
		ASSERT_EQ(as_string(dbm_firstkey(h)), "a");
		ASSERT_EQ(as_string(dbm_nextkey(h)), "k");
		ASSERT_TRUE(writer.store(request));
		EXPECT_EQ(as_string(dbm_fetch(h, as_datum("k"))), stored) << "a fetch of the key a walk stands on";
		// A walk standing before k steps onto what was stored meanwhile.
		request += "s";
		stored += "s";
		DBT key{}, data{};
		ASSERT_EQ(h->seq(h, &key, &data, DB_SEQ_FIRST), 0);
		ASSERT_TRUE(writer.store(request));
		ASSERT_EQ(h->seq(h, &key, &data, DB_SEQ_NEXT), 0);
		EXPECT_EQ(as_string(key), "k");
		EXPECT_EQ(as_string(data), stored) << "a step";
	}
}

// Whether data is one whole version of data_of(key, ...), of size bytes:
// its first unit names key and the rest repeats it.  Takes no memory, so
// that a reader calls as often as it can.
bool whole_version(std::string_view key, std::string_view data, size_t size)
{
	size_t unit = data.find('|') + 1;
	if (data.size() != size || unit == 0 || data.substr(0, key.size()) != key || data[key.size()] != '#')
		return false;
	for (size_t i = unit; i < data.size(); i++)
		if (data[i] != data[i - unit])
			return false;
	return true;
}

// A handle of the same process grows the map, which LMDB maps anew at
// another address, while another handle holds the key and data of the
// record its walk stands on.
TEST(LmdbSnapshot, HeldBytesAndWalksOutliveTheGrowthOfTheMap)
{
	TempDir dir;
	std::string name = lmdb_name(dir);
	setenv("NDBM_LMDB_MAP_BYTES", "1048576", 1);
	DbmHandle writer = open_dbm(name);
	unsetenv("NDBM_LMDB_MAP_BYTES");
	ASSERT_NE(writer, nullptr);
	ASSERT_TRUE(store_all(writer.get(), 50, 300, 0));
	DbmHandle reader = open_dbm(name, O_RDONLY);
	ASSERT_NE(reader, nullptr);
	std::vector<Held> held = step_to_k10(reader.get());
	ASSERT_EQ(held.size(), 2u);
	std::string big(4000, 'g');
	ASSERT_EQ(db_begin(writer.get()), 0);
	for (int i = 0; i < 800; i++)
		ASSERT_EQ(dbm_store(writer.get(), as_datum("n" + std::to_string(1000 + i)), as_datum(big), DBM_REPLACE),
			0)
			<< std::strerror(errno);
	ASSERT_EQ(db_commit(writer.get()), 0);
	ASSERT_TRUE(store_all(writer.get(), 50, 300, 1));
	ASSERT_EQ(dbm_delete(writer.get(), as_datum("k11")), 0);
	EXPECT_GT(size_of(dir / "db.db"), 3 << 20);
	for (const Held &h : held)
		EXPECT_TRUE(h.intact());
	std::vector<std::string> walked, expected;
	for (datum k = dbm_nextkey(reader.get()); k.dptr != nullptr; k = dbm_nextkey(reader.get()))
		walked.push_back(as_string(k));
	for (int i = 12; i < 50; i++)
		expected.push_back(key_of(i));
	for (int i = 0; i < 800; i++)
		expected.push_back("n" + std::to_string(1000 + i));
	EXPECT_EQ(walked, expected);
	EXPECT_EQ(as_string(dbm_fetch(reader.get(), as_datum("k10"))), data_of("k10", 1, 300));
}

// The same while the two handles are used by two threads at once: every
// fetch, step and check of the reader sees a whole version of its record
// while the writer grows the map again and again, from 64 KiB, on a few
// databases in turn.
TEST(LmdbSnapshot, ReadersOfOneProcessReadWholeRecordsWhileAnotherThreadGrowsTheMap)
{
	const size_t size = 300;
	std::string big(4000, 'g'), failure, problem;
	for (int round = 0; round < 4 && failure.empty() && problem.empty(); round++) {
		TempDir dir;
		std::string name = lmdb_name(dir);
		// Read at every growth: each makes the map a few times larger only.
		setenv("NDBM_LMDB_MAP_BYTES", "65536", 1);
		DbmHandle writer = open_dbm(name);
		ASSERT_NE(writer, nullptr);
		ASSERT_TRUE(store_all(writer.get(), 50, size, 0));
		DbmHandle reader = open_dbm(name, O_RDONLY);
		ASSERT_NE(reader, nullptr);
		std::atomic<bool> writing{true};
		std::thread reading([&] {
			DBM *db = reader.get();
			std::vector<std::string> keys;
			for (int i = 0; i < 50; i++)
				keys.push_back(key_of(i));
			auto view = [](const void *bytes, size_t size) {
				return std::string_view(static_cast<const char *>(bytes), size);
			};
			for (long i = 0; i < 10000000 && writing.load() && problem.empty(); i++) {
				const std::string &key = keys[static_cast<size_t>(i % 50)];
				datum d = dbm_fetch(db, as_datum(key));
				if (!whole_version(key, view(d.dptr, d.dsize), size))
					problem = "a fetch of " + key + " read " + as_string(d).substr(0, 20);
				DBT k{}, data{};
				int status = db->seq(db, &k, &data, i % 60 == 0 ? DB_SEQ_FIRST : DB_SEQ_NEXT);
				if (status == 0 && view(k.data, k.size)[0] == 'k' &&
					!whole_version(view(k.data, k.size), view(data.data, data.size), size))
					problem = "a step onto " + as_string(k) + " read " +
						as_string(data).substr(0, 20);
				if (status < 0)
					problem = std::string("a step failed: ") + std::strerror(errno);
				// A long call inside LMDB, which a growth must wait for.
				if (i % 200 == 0 && db_check(db) != 0)
					problem = std::string("a check failed: ") + std::strerror(errno);
			}
		});
		for (int group = 0; group < 40 && failure.empty(); group++) {
			if (group % 8 == 0 && !store_all(writer.get(), 50, size, group + 1))
				failure = std::string("a rewrite failed: ") + std::strerror(errno);
			if (db_begin(writer.get()) != 0)
				failure = std::string("a group failed: ") + std::strerror(errno);
			for (int i = 0; i < 20 && failure.empty(); i++) {
				std::string key = "n" + std::to_string(1000 + group * 20 + i);
				if (dbm_store(writer.get(), as_datum(key), as_datum(big), DBM_REPLACE) != 0)
					failure = std::string("a store failed: ") + std::strerror(errno);
			}
			if (failure.empty() && db_commit(writer.get()) != 0)
				failure = std::string("a commit failed: ") + std::strerror(errno);
		}
		writing = false;
		reading.join();
		unsetenv("NDBM_LMDB_MAP_BYTES");
		EXPECT_GT(size_of(dir / "db.db"), 3 << 20);
	}
	EXPECT_EQ(failure, "");
	EXPECT_EQ(problem, "");
}

struct PinCase {
	const char *name;
	// The reader's last call before the writer's commits.
	void (*last_call)(DBM *db);
	bool holds;  // whether the handle then holds its snapshot
};

const PinCase pin_cases[] = {
	{"fetch_that_found_its_record", [](DBM *db) { dbm_fetch(db, as_datum("big")); }, true},
	{"walk_step", [](DBM *db) { dbm_firstkey(db); }, true},
	{"fetch_of_a_missing_key", [](DBM *db) { dbm_fetch(db, as_datum("missing")); }, false},
	{"walk_past_the_last_key", [](DBM *db) { dbm_firstkey(db), dbm_nextkey(db); }, false},
	// A walk left standing is parked, and lets its snapshot go.
	{"walk_step_then_fetch_of_a_missing_key", [](DBM *db) { dbm_firstkey(db), dbm_fetch(db, as_datum("missing")); },
		false},
	{"store", [](DBM *db) { dbm_store(db, as_datum("other"), as_datum("x"), DBM_REPLACE); }, false},
	{"db_info",
		[](DBM *db) {
			struct db_info info;
			db_info(db, &info);
		},
		false},
	{"walk_step_then_db_info",
		[](DBM *db) {
			struct db_info info;
			dbm_firstkey(db);
			db_info(db, &info);
		},
		false},
};

class LmdbIdleHandle : public testing::TestWithParam<PinCase> {};

// Whether the reader holds pages from reuse shows in the file: every
// commit of a rewrite of a large record frees its pages, which the next
// commit but one reuses unless a snapshot older than them is held.
TEST_P(LmdbIdleHandle, HoldsItsSnapshotOnlyAfterACallThatReturnedBytesOfIt)
{
	const PinCase &c = GetParam();
	TempDir dir;
	std::string name = lmdb_name(dir), file = dir / "db.db";
	DbmHandle writer = open_dbm(name);
	ASSERT_NE(writer, nullptr);
	const size_t size = 16000;
	auto rewrites = [&](int first) {
		for (int i = first; i < first + 60; i++)
			ASSERT_EQ(dbm_store(writer.get(), as_datum("big"), as_datum(data_of("big", i, size)),
					  DBM_REPLACE),
				0);
	};
	rewrites(0);
	DbmHandle reader = open_dbm(name);
	ASSERT_NE(reader, nullptr);
	c.last_call(reader.get());
	off_t before = size_of(file);
	rewrites(100);
	off_t grown = size_of(file) - before;
	// 60 commits of four pages and more each, held: far past 600 KiB.
	if (c.holds)
		EXPECT_GT(grown, 600 << 10);
	else
		EXPECT_LT(grown, 300 << 10);
	// The next call gives the snapshot up: the commits reuse pages again.
	dbm_fetch(reader.get(), as_datum("missing"));
	rewrites(200);
	rewrites(300);
	before = size_of(file);
	rewrites(400);
	EXPECT_LT(size_of(file) - before, 300 << 10);
}

INSTANTIATE_TEST_SUITE_P(Cases, LmdbIdleHandle, testing::ValuesIn(pin_cases),
	[](const testing::TestParamInfo<PinCase> &info) { return std::string(info.param.name); });

// Closing a handle gives its snapshot up too.
TEST(LmdbSnapshot, ACloseGivesTheSnapshotUp)
{
	TempDir dir;
	std::string name = lmdb_name(dir), file = dir / "db.db";
	DbmHandle writer = open_dbm(name);
	ASSERT_NE(writer, nullptr);
	auto rewrites = [&](int first) {
		for (int i = first; i < first + 60; i++)
			ASSERT_EQ(dbm_store(writer.get(), as_datum("big"), as_datum(data_of("big", i, 16000)),
					  DBM_REPLACE),
				0);
	};
	rewrites(0);
	DbmHandle reader = open_dbm(name);
	ASSERT_NE(reader, nullptr);
	ASSERT_NE(dbm_fetch(reader.get(), as_datum("big")).dptr, nullptr);
	reader.reset();
	rewrites(100);
	rewrites(200);
	off_t before = size_of(file);
	rewrites(300);
	EXPECT_LT(size_of(file) - before, 300 << 10);
}

struct ForkCase {
	const char *name;
	// What the child does with the inherited handle to be rid of it.
	int (*let_go)(DBM *db);
};

const ForkCase fork_cases[] = {
	{"close", [](DBM *db) { return dbm_close(db), 0; }},
	{"publish", [](DBM *db) { return db_publish(db, 0) == -1 && errno == ESTALE ? 0 : -1; }},
};

class LmdbForkedSnapshot : public testing::TestWithParam<ForkCase> {};

// The snapshot of a handle held across fork() is the parent's: the child
// cannot use the handle and, letting go of it, touches nothing of LMDB's,
// so that the parent's snapshot still holds its pages from the child's
// own writes.
TEST_P(LmdbForkedSnapshot, StaysTheParentsAndTheChildTouchesNothing)
{
	TempDir dir;
	std::string name = lmdb_name(dir);
	DbmHandle db = open_dbm(name);
	ASSERT_NE(db, nullptr);
	ASSERT_TRUE(store_all(db.get(), 64, 300, 0));
	std::vector<Held> held = step_to_k10(db.get());
	ASSERT_EQ(held.size(), 2u);
	std::string problem = in_bounded_child([&]() -> std::string {
		DBM *inherited = db.release();
		errno = 0;
		if (dbm_fetch(inherited, as_datum("k10")).dptr != nullptr || errno != ESTALE)
			return "a fetch on the inherited handle did not fail with ESTALE";
		errno = 0;
		if (dbm_nextkey(inherited).dptr != nullptr || errno != ESTALE)
			return "a step on the inherited handle did not fail with ESTALE";
		if (GetParam().let_go(inherited) != 0)
			return "letting go of the inherited handle failed";
		return rewrite_in_another_process(name, 64, 300, 6);
	});
	EXPECT_EQ(problem, "");
	for (const Held &h : held)
		EXPECT_TRUE(h.intact());
	EXPECT_EQ(as_string(dbm_nextkey(db.get())), "k10a");
	EXPECT_EQ(as_string(dbm_fetch(db.get(), as_datum("k10"))), data_of("k10", 6, 300));
}

INSTANTIATE_TEST_SUITE_P(Cases, LmdbForkedSnapshot, testing::ValuesIn(fork_cases),
	[](const testing::TestParamInfo<ForkCase> &info) { return std::string(info.param.name); });

// A handle serves one thread at a time, whichever: the snapshot and walk
// it keeps between calls go on in the next thread, which renews them
// after a commit.
TEST(LmdbSnapshot, AHandleGoesOnInWhicheverThreadMakesItsNextCall)
{
	TempDir dir;
	std::string name = lmdb_name(dir);
	DbmHandle db = open_dbm(name);
	DbmHandle writer = open_dbm(name);
	ASSERT_NE(db, nullptr);
	ASSERT_NE(writer, nullptr);
	ASSERT_TRUE(store_all(writer.get(), 20, 100, 0));
	std::vector<std::string> walked;
	std::string problem;
	for (int hop = 0; hop < 10; hop++) {
		std::thread([&] {
			datum k = hop == 0 ? dbm_firstkey(db.get()) : dbm_nextkey(db.get());
			if (k.dptr == nullptr) {
				problem = "the walk ended early";
				return;
			}
			walked.push_back(as_string(k));
			if (as_string(dbm_fetch(db.get(), k)) != data_of(as_string(k), hop / 2, 100))
				problem = "a fetch of " + as_string(k) + " missed a commit";
		}).join();
		if (hop % 2 == 1) {
			ASSERT_TRUE(store_all(writer.get(), 20, 100, hop / 2 + 1));
		}
	}
	EXPECT_EQ(problem, "");
	std::vector<std::string> expected;
	for (int i = 0; i < 10; i++)
		expected.push_back(key_of(i));
	EXPECT_EQ(walked, expected);
}

// Whether address lies in a mapping of the file at path.
bool in_a_mapping_of(const void *address, const std::string &path)
{
	std::ifstream maps("/proc/self/maps");
	std::string line;
	auto at = reinterpret_cast<uintptr_t>(address);
	while (std::getline(maps, line)) {
		uintptr_t start = 0, end = 0;
		if (std::sscanf(line.c_str(), "%lx-%lx", &start, &end) == 2 && at >= start && at < end &&
			line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0)
			return true;
	}
	return false;
}

// How many maps of the file at path the process has.
int mappings_of(const std::string &path)
{
	std::ifstream maps("/proc/self/maps");
	int count = 0;
	for (std::string line; std::getline(maps, line);)
		if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0)
			count++;
	return count;
}

// What handles of one process hand out lies in LMDB's own map of the
// file, which is reserved at its largest and never moves: no second map
// of the file takes memory again for every page read.
TEST(LmdbSnapshot, BytesAreHandedOutOfTheOneMapOfTheFile)
{
	if (!address_space_unlimited())
		GTEST_SKIP() << "the address space is limited: the map is a growing one";
	TempDir dir;
	std::string name = lmdb_name(dir), file = dir / "db.db";
	DbmHandle writer = open_dbm(name);
	ASSERT_NE(writer, nullptr);
	ASSERT_TRUE(store_all(writer.get(), 64, 300, 0));
	DbmHandle reader = open_dbm(name, O_RDONLY);
	ASSERT_NE(reader, nullptr);
	std::vector<Held> held = step_to_k10(reader.get());
	ASSERT_EQ(held.size(), 2u);
	datum fetched = dbm_fetch(writer.get(), as_datum("k11"));
	ASSERT_NE(fetched.dptr, nullptr);
	EXPECT_EQ(mappings_of(file), 1);
	for (const void *bytes : {held[0].bytes.data, held[1].bytes.data, static_cast<void *>(fetched.dptr)})
		EXPECT_TRUE(in_a_mapping_of(bytes, file));
}

// A process whose address space is limited, past what a growing map and
// its view take, gets those instead of a fixed map, without being told.
TEST(LmdbSnapshot, WithoutAddressSpaceForAFixedMapTheMapGrowsInstead)
{
	if (under_address_sanitizer)
		GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
	TempDir dir;
	std::string problem = in_bounded_child([&]() -> std::string {
		long pages = 0;
		std::ifstream("/proc/self/statm") >> pages;
		rlim_t limit = static_cast<rlim_t>(pages * sysconf(_SC_PAGESIZE)) + (rlim_t{4} << 30);
		struct rlimit address_space = {limit, limit};
		if (setrlimit(RLIMIT_AS, &address_space) != 0)
			return std::string("setrlimit: ") + std::strerror(errno);
		DbmHandle db = open_dbm(lmdb_name(dir));
		if (db == nullptr)
			return std::string("open: ") + std::strerror(errno);
		if (!store_all(db.get(), 64, 300, 0))
			return std::string("stores: ") + std::strerror(errno);
		datum d = dbm_fetch(db.get(), as_datum("k10"));
		if (as_string(d) != data_of("k10", 0, 300))
			return "the fetch read " + as_string(d);
		if (mappings_of(dir / "db.db") != 2 || !in_a_mapping_of(d.dptr, dir / "db.db"))
			return "the bytes are not in the view of a growing map";
		return "";
	});
	EXPECT_EQ(problem, "");
}

// Where the process has no address space for the view, calls hand out
// copies: the model test, forks and all, holds there too.
TEST(LmdbSnapshot, WithoutAddressSpaceForAViewEveryBehaviourHolds)
{
	if (under_address_sanitizer)
		GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
	TempDir dir;
	std::string problem = in_bounded_child([&]() -> std::string {
		const long map = 64 << 20;
		setenv("NDBM_LMDB_MAP_BYTES", std::to_string(map).c_str(), 1);
		long pages = 0;
		std::ifstream("/proc/self/statm") >> pages;
		// Room for LMDB's map and what the run takes, not for a second map.
		rlim_t limit = static_cast<rlim_t>(pages * sysconf(_SC_PAGESIZE) + map + map / 2);
		struct rlimit address_space = {limit, limit};
		if (setrlimit(RLIMIT_AS, &address_space) != 0)
			return std::string("setrlimit: ") + std::strerror(errno);
		{
			DbmHandle db = open_dbm(lmdb_name(dir));
			if (db == nullptr)
				return std::string("open: ") + std::strerror(errno);
			if (dbm_store(db.get(), as_datum("k"), as_datum("v"), DBM_REPLACE) != 0)
				return "store failed";
			datum d = dbm_fetch(db.get(), as_datum("k"));
			if (d.dptr == nullptr || in_a_mapping_of(d.dptr, dir / "db.db"))
				return skipped_prefix + "the view was mapped within the limit";
		}
		// A child of fork() would map the database again beside its
		// parent's map, and a store past the file size limit takes more
		// memory than the limit leaves: those run where there is room.
		ModelFaults faults;
		faults.file_size_limit = false;
		faults.fork = false;
		ModelRunner runner("lmdb://" + (dir / "model"), faults);
		return run_model(runner, 7, 1500);
	});
	if (problem.rfind(skipped_prefix, 0) == 0)
		GTEST_SKIP() << problem;
	EXPECT_EQ(problem, "");
}

}  // namespace
