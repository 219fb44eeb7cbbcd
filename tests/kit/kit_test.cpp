// SPDX-License-Identifier: MIT
// The engine kit's parts that every engine relies on, driven directly:
// groups, read-ahead and its batches, lock waits, the schemes of names,
// and where a database file lies.
#include "../../lib/libc/db/kit/engine_kit.h"
#include "../support/temp_dir.h"

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// Calls the kit's small helpers one at a time, with no engine or database opened, and pins what
// each returns. The group and read-ahead tests are sequences, so each check rests on the state the
// calls before it left; batch sizes, schemes and most path lookups are independent cases. The lock
// wait tests measure elapsed time with monotonic_ms. The LocateFile tests each get a fresh
// directory with sub/file in it, and located turns a lookup into plain values to compare.
TEST(Group, FailsOnceAndEndsWithTheFirstFailure)
{
	Group g;
	EXPECT_FALSE(g.fail(EIO)) << "no group is open";
	EXPECT_EQ(g.unusable(), 0);
	ASSERT_EQ(g.begin(), 0);
	EXPECT_EQ(g.begin(), EINVAL);
	EXPECT_TRUE(g.open());
	EXPECT_EQ(g.unusable(), 0);
	EXPECT_TRUE(g.fail(ENOSPC)) << "the first failure undoes the group";
	EXPECT_FALSE(g.fail(EIO)) << "a later one does not";
	EXPECT_TRUE(g.failed());
	EXPECT_EQ(g.unusable(), ECANCELED);
	// The end reports ENOSPC, not the later EIO, and closes the group although it returns an
	// error; between the failure and this call, unusable answers ECANCELED.
	EXPECT_EQ(g.end(), ENOSPC);
	EXPECT_FALSE(g.open());
	EXPECT_FALSE(g.failed());
	EXPECT_EQ(g.unusable(), 0);
	ASSERT_EQ(g.begin(), 0);
	EXPECT_EQ(g.end(), 0) << "a new group starts without the old failure";
}

TEST(ReadAhead, HandsOutRecordsInOrderAndForgetsThoseNotTaken)
{
	ReadAhead a;
	EXPECT_TRUE(a.exhausted());
	EXPECT_FALSE(a.has_current());
	EXPECT_EQ(a.current_key(), "");
	EXPECT_EQ(a.last_key(), "");
	a.add("a", "1");
	a.add("", "");
	a.add("ccc", std::string(1000, 'x'));
	EXPECT_EQ(a.count(), 3u);
	// The empty record counts as a record but adds no bytes: 2 for the first, 0 for the second,
	// 1003 for the third.
	EXPECT_EQ(a.bytes(), 1u + 1u + 3u + 1000u);
	EXPECT_EQ(a.last_key(), "ccc");
	DBT key{}, data{};
	a.take(key, data);
	EXPECT_EQ(std::string(static_cast<char *>(key.data), key.size), "a");
	EXPECT_EQ(std::string(static_cast<char *>(data.data), data.size), "1");
	EXPECT_EQ(a.current_key(), "a");
	EXPECT_EQ(a.current_data(), "1");
	a.take(key, data);
	EXPECT_EQ(key.size, 0u);
	EXPECT_EQ(data.size, 0u);
	// The current record has an empty key, so has_current must tell it apart from no record at
	// all.
	EXPECT_TRUE(a.has_current());
	EXPECT_FALSE(a.exhausted());
	// The count falls from 3 to 2 because only "ccc" was not yet taken; the empty key below is
	// that of the second record.
	a.forget_rest();
	EXPECT_TRUE(a.exhausted()) << "a store drops what was not taken";
	EXPECT_EQ(a.count(), 2u);
	EXPECT_EQ(a.current_key(), "") << "and keeps the record the cursor stands on";
	a.clear();
	EXPECT_FALSE(a.has_current());
	EXPECT_EQ(a.count(), 0u);
}

TEST(NextWalkBatch, DoublesUpToTheMostAndShrinksPastTheBytes)
{
	struct Case {
		size_t limit, count, bytes, expected;
	} cases[] = {
		{walk_first_batch, walk_first_batch, 100, 2 * walk_first_batch},
		{128, 128, 1000, walk_most_records},
		{walk_most_records, walk_most_records, walk_most_bytes, walk_most_records},
		{256, 256, 2 * walk_most_bytes, 128},
		{16, 4, 40 * walk_most_bytes, 1},
		{16, 0, 0, 32},
	};
	// With no records and no bytes there is no average size to go by, and 16 still doubles to 32.
	// 256 records that took twice walk_most_bytes give 128, and 4 records that took 40 times as
	// much give 1, not 0.
	for (const Case &c : cases)
		EXPECT_EQ(next_walk_batch(c.limit, c.count, c.bytes), c.expected)
			<< c.limit << " " << c.count << " " << c.bytes;
}

// A change of the wall clock does not disturb this one. Both readings are rounded down, so a full
// wait of 60 ms cannot come out as 59.
long long monotonic_ms()
{
	timespec t{};
	clock_gettime(CLOCK_MONOTONIC, &t);
	return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

TEST(LockWait, EndsAtItsDeadlineAndNotBefore)
{
	LockWait none(0);
	EXPECT_FALSE(none.pause()) << "a wait of 0 ms does not wait";
	constexpr unsigned ms = 60;
	// Read before the wait is made, so that the measured span holds the whole wait.
	long long began = monotonic_ms();
	LockWait wait(ms);
	int pauses = 0;
	// The bound on pauses keeps a wait that does not end from hanging the test.
	while (wait.pause() && pauses < 100000)
		pauses++;
	EXPECT_GT(pauses, 1);
	EXPECT_GE(monotonic_ms() - began, ms);
	EXPECT_FALSE(wait.pause()) << "it stays over";
}

// The type a signal handler may write while the code it interrupts reads it.
volatile sig_atomic_t alarms = 0;
void count_alarm(int)
{
	alarms = alarms + 1;
}

TEST(LockWait, SignalsDoNotEndItEarly)
{
	struct sigaction action {
	}, before{};
	action.sa_handler = count_alarm;
	ASSERT_EQ(sigaction(SIGALRM, &action, &before), 0);
	// The first alarm and each later one come 1000 microseconds apart, so a wait of 40 ms is
	// interrupted many times.
	itimerval every_ms{{0, 1000}, {0, 1000}}, off{};
	ASSERT_EQ(setitimer(ITIMER_REAL, &every_ms, nullptr), 0);
	constexpr unsigned ms = 40;
	long long began = monotonic_ms();
	LockWait wait(ms);
	for (int pauses = 0; wait.pause() && pauses < 100000; pauses++) {
	}
	long long waited = monotonic_ms() - began;
	// The timer stops before the former action returns, since the default action of SIGALRM ends
	// the process.
	setitimer(ITIMER_REAL, &off, nullptr);
	sigaction(SIGALRM, &before, nullptr);
	// Without an alarm delivered, the time waited would prove nothing.
	EXPECT_GT(alarms, 0);
	EXPECT_GE(waited, ms);
}

TEST(Schemes, AreALetterThenLettersDigitsAndSigns)
{
	EXPECT_EQ(scheme_length("etcd://h:1/p"), 4u);
	EXPECT_EQ(scheme_length("a+b-c.d://x"), 7u);
	EXPECT_EQ(scheme_length("1etcd://x"), 0u);
	// A slash before the "://" makes the whole a plain path.
	EXPECT_EQ(scheme_length("dir/etcd://x"), 0u);
	EXPECT_EQ(scheme_length("plain"), 0u);
	EXPECT_EQ(scheme_length("etcd:/x"), 0u);
	EXPECT_TRUE(valid_scheme("lmdb"));
	EXPECT_FALSE(valid_scheme(""));
	EXPECT_FALSE(valid_scheme("lm db"));
	const char *after = nullptr;
	// Case does not matter, and after points past the "://"; the whole scheme must match, so
	// "lmdbx" is not "lmdb".
	EXPECT_TRUE(has_scheme("LMDB://x", "lmdb", &after));
	EXPECT_STREQ(after, "x");
	EXPECT_FALSE(has_scheme("lmdbx://x", "lmdb", &after));
}

// Where locate_file finds a path, as a name in a directory and an
// absolute path; the directory descriptor is closed here.
struct Found {
	int err;
	std::string name, path;
};
Found located(const std::string &path, int flags, bool in_directory = false)
{
	FileLocation loc;
	int err = in_directory ? locate_in_directory(path.c_str(), flags, loc) : locate_file(path.c_str(), flags, loc);
	if (loc.dir >= 0)
		close(loc.dir);
	// On an error both strings are empty, so a failed case compares equal whatever loc holds.
	return {err, err == 0 ? loc.name : "", err == 0 ? loc.path : ""};
}

class LocateFile : public testing::Test {
protected:
	void SetUp() override
	{
		char buffer[PATH_MAX];
		// The temporary directory may itself lie behind a link, while the paths found are real
		// ones.
		ASSERT_NE(realpath(dir.path().c_str(), buffer), nullptr);
		real = buffer;
		ASSERT_EQ(mkdir((dir / "sub").c_str(), 0700), 0);
		int fd = open((dir / "sub/file").c_str(), O_CREAT | O_WRONLY, 0600);
		ASSERT_GE(fd, 0);
		close(fd);
	}
	TempDir dir;
	std::string real;
};

TEST_F(LocateFile, FollowsLinksAsOpenDoes)
{
	ASSERT_EQ(symlink("sub/file", (dir / "link").c_str()), 0);
	ASSERT_EQ(symlink("link", (dir / "link2").c_str()), 0);
	ASSERT_EQ(symlink(dir.path().c_str(), (dir / "dirlink").c_str()), 0);
	ASSERT_EQ(symlink("sub/missing", (dir / "dangling").c_str()), 0);
	// A link to itself. The relative targets above are taken from the directory that holds the
	// link, so link2 reaches sub/file in two steps.
	ASSERT_EQ(symlink("loop", (dir / "loop").c_str()), 0);
	struct Case {
		std::string path;
		int flags;
		Found expected;
	} cases[] = {
		{dir / "sub/file", 0, {0, "file", real + "/sub/file"}},
		{dir / "sub/new", O_CREAT, {0, "new", real + "/sub/new"}},
		{dir / "link2", 0, {0, "file", real + "/sub/file"}},
		{dir / "dirlink/sub/file", 0, {0, "file", real + "/sub/file"}},
		{dir / "dangling", O_CREAT, {0, "missing", real + "/sub/missing"}},
		{dir / "link", O_NOFOLLOW, {ELOOP, "", ""}},
		{dir / "link", O_CREAT | O_EXCL, {EEXIST, "", ""}},
		{dir / "loop", 0, {ELOOP, "", ""}},
		{dir / "sub/", 0, {EISDIR, "", ""}},
		{dir / "sub/file/", 0, {ENOTDIR, "", ""}},
		{dir / "none/file", O_CREAT, {ENOENT, "", ""}},
		{"", 0, {ENOENT, "", ""}},
		{dir / std::string(NAME_MAX + 1, 'n'), O_CREAT, {ENAMETOOLONG, "", ""}},
	};
	for (const Case &c : cases) {
		Found f = located(c.path, c.flags);
		EXPECT_EQ(f.err, c.expected.err) << c.path;
		EXPECT_EQ(f.name, c.expected.name) << c.path;
		EXPECT_EQ(f.path, c.expected.path) << c.path;
	}
}

// A directory whose real path is just short of PATH_MAX, so that a file's
// path in it is not.
TEST_F(LocateFile, AFileWhosePathPassesPathMaxIsFoundInItsDirectoryAlone)
{
	char before[PATH_MAX];
	ASSERT_NE(getcwd(before, sizeof before), nullptr);
	ASSERT_EQ(chdir(real.c_str()), 0);
	std::string deep = real, step(100, 'd');
	// With a PATH_MAX of 4096 the loop stops once deep has at least 3985 bytes; a slash and the
	// name of 200 make at least 4186. Each step is made and entered by its relative name, which
	// stays short.
	while (deep.size() + 1 + step.size() < PATH_MAX - 10) {
		ASSERT_EQ(mkdir(step.c_str(), 0700), 0);
		ASSERT_EQ(chdir(step.c_str()), 0);
		deep += "/" + step;
	}
	std::string name(200, 'n');
	Found by_file = located(name, O_CREAT);
	Found in_directory = located(name, O_CREAT, true);
	// The working directory belongs to the whole process, so it is put back before the results are
	// compared.
	ASSERT_EQ(chdir(before), 0);
	EXPECT_EQ(by_file.err, ENAMETOOLONG);
	EXPECT_EQ(in_directory.err, 0);
	EXPECT_EQ(in_directory.name, name);
	EXPECT_EQ(in_directory.path, deep + "/" + name);
}

TEST_F(LocateFile, ADatabaseFileIsRegularAndOfOneName)
{
	struct stat st;
	ASSERT_EQ(stat((dir / "sub/file").c_str(), &st), 0);
	EXPECT_EQ(check_database_file(st), 0);
	ASSERT_EQ(link((dir / "sub/file").c_str(), (dir / "second").c_str()), 0);
	// The second link raised the file's link count, which the earlier st does not show.
	ASSERT_EQ(stat((dir / "sub/file").c_str(), &st), 0);
	EXPECT_EQ(check_database_file(st), EMLINK);
	ASSERT_EQ(stat((dir / "sub").c_str(), &st), 0);
	EXPECT_EQ(check_database_file(st), EISDIR);
	ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
	ASSERT_EQ(stat((dir / "fifo").c_str(), &st), 0);
	EXPECT_EQ(check_database_file(st), EINVAL);
}

TEST_F(LocateFile, ANewFileTakesANameThatNoFileHas)
{
	int d = open(dir.path().c_str(), O_PATH | O_DIRECTORY);
	ASSERT_GE(d, 0);
	std::string name;
	int fd = -1;
	ASSERT_EQ(create_temporary(d, 0600, name, fd), 0);
	close(fd);
	// The refused rename must leave the file under its temporary name, which the next call moves.
	EXPECT_EQ(rename_without_replacing(d, name, "sub"), EEXIST);
	EXPECT_EQ(rename_without_replacing(d, name, "taken"), 0);
	EXPECT_EQ(access((dir / "taken").c_str(), F_OK), 0);
	EXPECT_NE(access((dir / name).c_str(), F_OK), 0);
	// fsync refuses an O_PATH descriptor with EBADF, yet sync_directory must succeed when given
	// one.
	EXPECT_EQ(sync_directory(d), 0);
	close(d);
}

}  // namespace
