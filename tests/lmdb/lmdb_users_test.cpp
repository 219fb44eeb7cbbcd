// SPDX-License-Identifier: MIT
// Several users on one LMDB database, as real uids (a child that gives
// up root): an owner who writes it in a shared directory (mode 1777, or
// 0777 where the owner replaces another user's file) and
// another user who reads it, with the database readable by all or made
// read-only with chmod 444, its lock file there or not, or left as an
// earlier version of this library made it.  No reader leaves a lock file
// that locks anyone out or that is its own; a reader that cannot read
// without making one fails with EACCES and makes nothing.
#include "../reliability/bounded_child.h"
#include "../support/dbm_handle.h"
#include "../support/temp_dir.h"

#include <ndbm/db.h>

#include <gtest/gtest.h>
#include <lmdb.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <grp.h>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uid_t owner_uid = 1;       // daemon
constexpr uid_t reader_uid = 65534;  // nobody

// Runs step as uid, in a child: what it returns.
std::string as_user(uid_t uid, const std::function<std::string()> &step)
{
	return in_bounded_child([&]() -> std::string {
		if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)
			return "cannot become uid " + std::to_string(uid);
		return step();
	});
}

std::string reads(const std::string &name)
{
	DbmHandle db = open_dbm(name, O_RDONLY);
	if (db == nullptr)
		return std::strerror(errno);
	return as_string(dbm_fetch(db.get(), as_datum("k")));
}

std::string stores(const std::string &name)
{
	DbmHandle db = open_dbm(name, O_RDWR);
	if (db == nullptr)
		return std::strerror(errno);
	return dbm_store(db.get(), as_datum("k"), as_datum("v"), DBM_REPLACE) == 0 ? "v" : std::strerror(errno);
}

struct UsersCase {
	const char *name;
	mode_t dir_mode, data_mode;
	// What is done to the lock file once the owner made the database:
	// nothing, removed (a copy, a restore), or made as an earlier version
	// made it, by whom and with which mode.
	enum { kept, removed, earlier } lock;
	uid_t earlier_owner;
	mode_t earlier_mode;
	// The steps, in order: who, what, and what it must give.
	struct Step {
		uid_t uid;
		std::string (*call)(const std::string &);
		const char *expected;
	} steps[4];
};

const char *const eacces = "Permission denied";

const UsersCase users_cases[] = {
	{"readable_by_all", 01777, 0644, UsersCase::kept, 0, 0,
		{{reader_uid, reads, "v"}, {owner_uid, stores, "v"}, {reader_uid, reads, "v"},
			{owner_uid, reads, "v"}}},
	{"read_only_and_read_first_by_its_owner", 01777, 0444, UsersCase::removed, 0, 0,
		{{owner_uid, reads, "v"}, {reader_uid, reads, "v"}, {owner_uid, reads, "v"},
			{owner_uid, stores, eacces}}},
	{"read_only_and_read_first_by_another_user", 01777, 0444, UsersCase::removed, 0, 0,
		{{reader_uid, reads, eacces}, {owner_uid, reads, "v"}, {reader_uid, reads, "v"},
			{owner_uid, reads, "v"}}},
	{"without_a_lock_file_read_first_by_another_user", 01777, 0644, UsersCase::removed, 0, 0,
		{{reader_uid, reads, eacces}, {owner_uid, stores, "v"}, {reader_uid, reads, "v"},
			{owner_uid, reads, "v"}}},
	{"the_owners_lock_file_of_the_data_files_mode", 01777, 0644, UsersCase::earlier, owner_uid, 0644,
		{{reader_uid, reads, eacces}, {owner_uid, reads, "v"}, {reader_uid, reads, "v"},
			{owner_uid, stores, "v"}}},
	// Only the owner of a file may replace it in a sticky directory.
	{"another_users_lock_file", 0777, 0644, UsersCase::earlier, reader_uid, 0644,
		{{owner_uid, stores, "v"}, {reader_uid, reads, "v"}, {owner_uid, reads, "v"},
			{owner_uid, stores, "v"}}},
	{"read_only_with_a_read_only_lock_file", 01777, 0444, UsersCase::earlier, owner_uid, 0444,
		{{reader_uid, reads, eacces}, {owner_uid, reads, "v"}, {reader_uid, reads, "v"},
			{owner_uid, reads, "v"}}},
};

void PrintTo(const UsersCase &c, std::ostream *os)
{
	*os << c.name;
}

class LmdbUsers : public testing::TestWithParam<UsersCase> {};

TEST_P(LmdbUsers, NoReaderLocksAnyoneOutOrOwnsTheLockFile)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to run as the users daemon and nobody";
	const UsersCase &c = GetParam();
	TempDir dir;
	ASSERT_EQ(chmod(dir.path().c_str(), c.dir_mode), 0);
	std::string name = "lmdb://" + (dir / "db"), data = dir / "db.db", lock = dir / "db.db-lock";
	ASSERT_EQ(as_user(owner_uid,
			  [&]() -> std::string {
				  DbmHandle db = open_dbm(name, O_RDWR | O_CREAT, 0644);
				  return db != nullptr &&
						  dbm_store(db.get(), as_datum("k"), as_datum("v"), DBM_REPLACE) == 0
					  ? ""
					  : std::strerror(errno);
			  }),
		"");
	ASSERT_EQ(chmod(data.c_str(), c.data_mode), 0);
	if (c.lock != UsersCase::kept) {
		ASSERT_EQ(unlink(lock.c_str()), 0);
	}
	if (c.lock == UsersCase::earlier) {
		ASSERT_EQ(as_user(c.earlier_owner,
				  [&] {
					  int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
					  return fd >= 0 && fchmod(fd, c.earlier_mode) == 0 && close(fd) == 0
						  ? ""
						  : std::strerror(errno);
				  }),
			"");
	}
	for (const UsersCase::Step &step : c.steps) {
		std::vector<std::string> before = dir.entries();
		std::string result = as_user(step.uid, [&] { return step.call(name); });
		EXPECT_EQ(result, step.expected) << "uid " << step.uid;
		if (result == eacces) {
			EXPECT_EQ(dir.entries(), before) << "a refused open left a file";
		}
		struct stat data_st, lock_st;
		ASSERT_EQ(stat(data.c_str(), &data_st), 0);
		if (stat(lock.c_str(), &lock_st) != 0)
			continue;
		if (c.lock != UsersCase::earlier || lock_st.st_uid == owner_uid) {
			EXPECT_EQ(lock_st.st_uid, data_st.st_uid) << "the lock file is not the owner's";
		}
		mode_t readers = data_st.st_mode & 0444;
		if (lock_st.st_uid == owner_uid && result != eacces) {
			EXPECT_EQ(lock_st.st_mode & 07777, readers | readers >> 1) << "after uid " << step.uid;
		}
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, LmdbUsers, testing::ValuesIn(users_cases),
	[](const testing::TestParamInfo<UsersCase> &info) { return std::string(info.param.name); });

// An open refused because the file is another program's LMDB database
// makes no lock file beside it.
TEST(LmdbUsers, ARefusedOpenMakesNothing)
{
	TempDir dir;
	std::string file = dir / "db.db";
	MDB_env *env = nullptr;
	ASSERT_EQ(mdb_env_create(&env), 0);
	ASSERT_EQ(mdb_env_open(env, file.c_str(), MDB_NOSUBDIR | MDB_NOLOCK, 0644), 0);
	MDB_txn *txn = nullptr;
	MDB_dbi dbi = 0;
	ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
	ASSERT_EQ(mdb_dbi_open(txn, nullptr, 0, &dbi), 0);
	MDB_val k{1, const_cast<char *>("k")}, v{1, const_cast<char *>("v")};
	ASSERT_EQ(mdb_put(txn, dbi, &k, &v, 0), 0);
	ASSERT_EQ(mdb_txn_commit(txn), 0);
	mdb_env_close(env);
	std::vector<std::string> before = dir.entries();
	for (int flags : {O_RDONLY, O_RDWR, O_RDWR | O_CREAT}) {
		errno = 0;
		EXPECT_EQ(open_dbm("lmdb://" + (dir / "db"), flags), nullptr);
		EXPECT_EQ(errno, EINVAL);
		EXPECT_EQ(dir.entries(), before) << "flags " << flags;
	}
}

}  // namespace
