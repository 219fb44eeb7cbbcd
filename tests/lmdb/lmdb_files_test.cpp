// SPDX-License-Identifier: MIT
// Files in the way of the LMDB engine: another program's LMDB database, a
// database of the file engine, damaged meta pages, links: each refused,
// or reported by db_check, and never written.
#include "../reliability/bounded_child.h"
#include "../reliability/database_contents.h"
#include "../support/dbm_handle.h"
#include "../support/file_bytes.h"
#include "../support/temp_dir.h"
#include "serving_child.h"

#include <ndbm/db.h>

#include <gtest/gtest.h>
#include <lmdb.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <sys/wait.h>
#include <vector>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// An LMDB database made by LMDB itself, with no mark of this library.
void make_foreign_lmdb(const std::string &path, unsigned db_flags)
{
	MDB_env *env = nullptr;
	MDB_txn *txn = nullptr;
	MDB_dbi dbi = 0;
	ASSERT_EQ(mdb_env_create(&env), 0);
	ASSERT_EQ(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR, 0644), 0);
	ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
	ASSERT_EQ(mdb_dbi_open(txn, nullptr, db_flags, &dbi), 0);
	MDB_val k{3, const_cast<char *>("key")}, v{4, const_cast<char *>("data")};
	ASSERT_EQ(mdb_put(txn, dbi, &k, &v, 0), 0);
	ASSERT_EQ(mdb_txn_commit(txn), 0);
	mdb_env_close(env);
}

// A database of this engine with records, closed.
void make_ours(const std::string &dir_path)
{
	DbmHandle db = open_dbm("lmdb://" + dir_path + "/db");
	ASSERT_NE(db, nullptr);
	for (int i = 0; i < 50; i++)
		ASSERT_EQ(dbm_store(db.get(), as_datum("key" + std::to_string(i)), as_datum(std::string(300, 'd')),
				  DBM_REPLACE),
			0);
}

void put_u64(std::string &bytes, size_t at, uint64_t value)
{
	std::memcpy(bytes.data() + at, &value, sizeof value);
}

struct ForeignCase {
	const char *name;
	std::function<void(const TempDir &)> make;
	int expected;  // errno of every open of lmdb://DIR/db
};

const ForeignCase foreign_cases[] = {
	{"an_lmdb_database_of_another_program", [](const TempDir &d) { make_foreign_lmdb(d / "db.db", 0); }, EINVAL},
	{"one_with_sorted_duplicates", [](const TempDir &d) { make_foreign_lmdb(d / "db.db", MDB_DUPSORT); }, EINVAL},
	{"a_database_of_the_file_engine", [](const TempDir &d) { DbmHandle db = open_dbm(d / "db"); }, EINVAL},
	{"an_empty_file", [](const TempDir &d) { write_file(d / "db.db", ""); }, EINVAL},
	{"a_text_file", [](const TempDir &d) { write_file(d / "db.db", std::string(9000, 't')); }, EINVAL},
	{"a_main_root_past_the_end",
		[](const TempDir &d) {
			make_ours(d.path());
			std::string bytes = read_file(d / "db.db");
			put_u64(bytes, 128, 1 << 20);
			put_u64(bytes, 4096 + 128, 1 << 20);
			write_file(d / "db.db", bytes);
		},
		EIO},
	{"a_second_meta_page_gone",
		[](const TempDir &d) {
			make_ours(d.path());
			std::string bytes = read_file(d / "db.db");
			std::memset(bytes.data() + 4096, 0, 4096);
			write_file(d / "db.db", bytes);
		},
		EIO},
	{"a_file_cut_short",
		[](const TempDir &d) {
			make_ours(d.path());
			write_file(d / "db.db", read_file(d / "db.db").substr(0, 8192 + 100));
		},
		EIO},
	{"a_lock_file_that_is_a_link",
		[](const TempDir &d) {
			make_ours(d.path());
			unlink((d / "db.db-lock").c_str());
			write_file(d / "elsewhere", "not LMDB's");
			ASSERT_EQ(symlink((d / "elsewhere").c_str(), (d / "db.db-lock").c_str()), 0);
		},
		EINVAL},
};

class LmdbForeignFile : public testing::TestWithParam<ForeignCase> {};

TEST_P(LmdbForeignFile, IsRefusedAndNeverWritten)
{
	TempDir dir;
	GetParam().make(dir);
	// LMDB's lock file holds its readers and locks, which any open of an
	// LMDB database sets up: every other file is compared.
	std::map<std::string, std::string> before;
	for (const std::string &name : dir.entries())
		if (!name.ends_with("-lock"))
			before[name] = read_file(dir / name);
	std::string name = "lmdb://" + (dir / "db");
	std::string problem = in_bounded_child([&]() -> std::string {
		for (int flags : {O_RDONLY, O_RDWR, O_RDWR | O_CREAT, O_RDWR | O_TRUNC}) {
			errno = 0;
			DbmHandle db = open_dbm(name, flags);
			if (db != nullptr || errno != GetParam().expected)
				return "open with flags " + std::to_string(flags) + ": " +
					(db ? "opened" : std::strerror(errno));
		}
		return "";
	});
	EXPECT_EQ(problem, "");
	for (const auto &[file, bytes] : before)
		EXPECT_TRUE(read_file(dir / file) == bytes) << file << " was changed";
}

INSTANTIATE_TEST_SUITE_P(Cases, LmdbForeignFile, testing::ValuesIn(foreign_cases),
	[](const testing::TestParamInfo<ForeignCase> &info) { return std::string(info.param.name); });

// A plain name finds a database of this engine by its file, as Python's
// and Perl's ndbm modules name it; another program's LMDB file is refused.
TEST(LmdbNames, APlainNameOpensADatabaseOfThisEngine)
{
	TempDir dir;
	make_ours(dir.path());
	const char *engine = nullptr;
	char path[4096];
	ASSERT_EQ(db_resolve((dir / "db").c_str(), &engine, path, sizeof path), 0);
	EXPECT_STREQ(engine, "lmdb");
	EXPECT_EQ(std::string(path), dir / "db.db");
	ASSERT_EQ(db_resolve(("lmdb://" + (dir / "other")).c_str(), &engine, path, sizeof path), 0);
	EXPECT_STREQ(engine, "lmdb");
	EXPECT_EQ(std::string(path), dir / "other.db");
	DbmHandle db = open_dbm(dir / "db", O_RDWR);
	ASSERT_NE(db, nullptr);
	struct db_info info;
	ASSERT_EQ(db_info(db.get(), &info), 0);
	EXPECT_STREQ(info.engine, "lmdb");
	EXPECT_EQ(info.records, 50u);
	ASSERT_EQ(dbm_store(db.get(), as_datum("plain"), as_datum("name"), DBM_REPLACE), 0);
	db.reset();
	make_foreign_lmdb(dir / "foreign.db", 0);
	errno = 0;
	EXPECT_EQ(open_dbm(dir / "foreign", O_RDWR), nullptr);
	EXPECT_EQ(errno, EINVAL);
	// A name that finds nothing makes a database of the file engine.
	DbmHandle fresh = open_dbm(dir / "fresh");
	ASSERT_NE(fresh, nullptr);
	ASSERT_EQ(db_info(fresh.get(), &info), 0);
	EXPECT_STREQ(info.engine, "sqlite");
	errno = 0;
	EXPECT_EQ(open_dbm("lmdb://"), nullptr);
	EXPECT_EQ(errno, ENOENT);
}

// Processes creating one new database at once, half by its plain name
// and half as lmdb://NAME, all released together: every plain-name open
// opens the database that appeared first, whichever engine's, and an
// lmdb:// open opens it when it is LMDB's and fails with EINVAL when it
// is the file engine's; every store is there afterwards.
TEST(LmdbNames, APlainNameAndLmdbCreatingOneDatabaseAtOnceOpenTheOneThatAppeared)
{
	const int rounds = 10, processes = 12;
	int lmdb_first = 0;
	for (int round = 0; round < rounds; round++) {
		TempDir dir;
		int go[2], results[2];
		ASSERT_EQ(pipe(go), 0);
		ASSERT_EQ(pipe(results), 0);
		std::vector<pid_t> children;
		for (int p = 0; p < processes; p++) {
			pid_t pid = fork();
			ASSERT_GE(pid, 0);
			if (pid == 0) {
				close(go[1]);
				char c;
				(void)!read(go[0], &c, 1);
				bool plain = p % 2 == 0;
				std::string name = plain ? dir / "db" : "lmdb://" + (dir / "db");
				DbmHandle db = open_dbm(name, O_RDWR | O_CREAT);
				struct db_info info {};
				std::string line = std::string(plain ? "plain " : "lmdb ") +
					(db == nullptr                                  ? std::strerror(errno)
							: db_info(db.get(), &info) != 0 ? "no info"
							: dbm_store(db.get(), as_datum(std::to_string(p)),
								  as_datum("x"), DBM_INSERT) != 0
							? "no store"
							: info.engine) +
					"\n";
				(void)!write(results[1], line.data(), line.size());
				_exit(0);
			}
			children.push_back(pid);
		}
		close(go[0]);
		close(results[1]);
		close(go[1]);
		std::string lines = read_until_closed(results[0]);
		close(results[0]);
		for (pid_t pid : children)
			waitpid(pid, nullptr, 0);
		const char *engine = nullptr;
		char path[4096];
		ASSERT_EQ(db_resolve((dir / "db").c_str(), &engine, path, sizeof path), 0);
		std::string winner = engine;
		lmdb_first += winner == "lmdb";
		std::map<std::string, int> seen;
		for (size_t at = 0, end; (end = lines.find('\n', at)) != std::string::npos; at = end + 1)
			seen[lines.substr(at, end - at)]++;
		std::map<std::string, int> expected = {{"plain " + winner, processes / 2}};
		expected[winner == "lmdb" ? "lmdb lmdb" : std::string("lmdb ") + std::strerror(EINVAL)] = processes / 2;
		EXPECT_EQ(seen, expected) << "round " << round;
		std::optional<Records> all = read_all(dir / "db", O_RDONLY);
		ASSERT_TRUE(all);
		EXPECT_EQ(all->size(), static_cast<size_t>(winner == "lmdb" ? processes : processes / 2));
	}
	std::cout << "[ figures  ] creation race: LMDB's database appeared first in " << lmdb_first << " of " << rounds
		  << " rounds\n";
}

// Damage inside the pages, which LMDB keeps no checksum of: db_check
// reads every page and reports what breaks the layout or LMDB's count of
// pages, in a child, so that damage LMDB itself cannot survive fails the
// check and not the program.
TEST(LmdbDamage, DbCheckReportsPagesThatBreakTheLayout)
{
	TempDir dir;
	make_ours(dir.path());
	std::string good = read_file(dir / "db.db");
	size_t pages = good.size() / 4096, reported = 0, passed = 0, crashed = 0;
	for (size_t page = 2; page < pages; page++) {
		for (size_t at : {size_t{16}, size_t{200}, size_t{4000}}) {
			std::string bytes = good;
			bytes[page * 4096 + at] = static_cast<char>(bytes[page * 4096 + at] ^ 0x5a);
			write_file(dir / "db.db", bytes);
			unlink((dir / "db.db-lock").c_str());
			std::string result = in_bounded_child(
				[&]() -> std::string {
					DbmHandle db = open_dbm("lmdb://" + (dir / "db"), O_RDONLY);
					if (db == nullptr)
						return errno == EIO || errno == EINVAL ? "refused"
										       : std::strerror(errno);
					if (db_check(db.get()) != 0)
						return errno == EIO ? "refused" : std::strerror(errno);
					return "passed";
				},
				20);
			reported += result == "refused";
			passed += result == "passed";
			crashed += result != "refused" && result != "passed";
		}
	}
	std::cout << "[ figures  ] lmdb damage: " << reported << " flips reported, " << passed
		  << " passed the check (bytes no structure covers), " << crashed << " ended the child\n";
	EXPECT_GT(reported, 0u);
	EXPECT_EQ(crashed, 0u);
}

}  // namespace
