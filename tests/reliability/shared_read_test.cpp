// SPDX-License-Identifier: MIT
// A database one user writes and another reads, as real users: in a
// directory every user may write (mode 1777), after a close, a publish, a
// chmod 444 and back, a writer killed, and while the owner writes.  The
// reader's opens and reads never leave a file of the reader's beside the
// database, every store the owner makes afterwards works, and the reader
// reads the owner's records.  Without root the users cannot be had: the
// tests say so and skip.
#include "bounded_child.h"

#include "../test_support.h"

#include <ndbm/db.h>
#include <ndbm.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <grp.h>
#include <map>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <utility>
#include <sys/stat.h>
#include <vector>

namespace {

struct User {
	uid_t uid;
	gid_t gid;
};
constexpr User owner{1, 1};           // daemon
constexpr User reader{65534, 65534};  // nobody

// Runs body as user in a child of its own; returns what body returned, or
// what went wrong.
std::string as(const User &user, const std::function<std::string()> &body)
{
	return in_bounded_child(
		[&]() -> std::string {
			if (setgroups(0, nullptr) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0)
				return "cannot become uid " + std::to_string(user.uid);
			return body();
		},
		30);
}

std::string stored_as_owner(const std::string &name, const std::string &key, const std::string &data)
{
	return as(owner, [&]() -> std::string {
		DbmHandle db = open_dbm(name, O_RDWR);
		if (db == nullptr)
			return std::string("the owner's dbm_open failed: ") + std::strerror(errno);
		if (dbm_store(db.get(), as_datum(key), as_datum(data), DBM_REPLACE) != 0)
			return std::string("the owner's store failed: ") + std::strerror(errno);
		return "";
	});
}

// The names of the files in dir that user owns.
std::string files_of(const TempDir &dir, const User &user)
{
	std::string names;
	for (const std::string &entry : dir.entries()) {
		struct stat st;
		if (lstat((dir / entry).c_str(), &st) == 0 && st.st_uid == user.uid)
			names += entry + " ";
	}
	return names;
}

// Reads every record as the reader, and tries to open the database for
// writing too, which must be refused.
std::string read_as_reader(const std::string &name, const std::map<std::string, std::string> &expected)
{
	return as(reader, [&]() -> std::string {
		errno = 0;
		if (open_dbm(name, O_RDWR) != nullptr || errno != EACCES)
			return "the reader's read-write dbm_open was not refused with EACCES";
		DbmHandle db = open_dbm(name, O_RDONLY);
		if (db == nullptr)
			return std::string("the reader's dbm_open failed: ") + std::strerror(errno);
		std::map<std::string, std::string> found;
		for (const std::string &key : walk(db.get()))
			found[key] = as_string(dbm_fetch(db.get(), as_datum(key)));
		return found == expected ? "" : "the reader read " + std::to_string(found.size()) + " records";
	});
}

// The reader in a child of its own, which the test drives through two
// pipes: body reads requests from ask and writes answers to told, and its
// result is the child's exit status.
class ReaderChild {
public:
	explicit ReaderChild(const std::function<int(int ask, int told)> &body)
	{
		if (pipe(ask_) != 0 || pipe(told_) != 0)
			throw std::runtime_error("pipe failed");
		pid_ = fork();
		if (pid_ == 0) {
			alarm(30);
			close(ask_[1]);
			close(told_[0]);
			bool became = setgroups(0, nullptr) == 0 && setgid(reader.gid) == 0 && setuid(reader.uid) == 0;
			_exit(became ? body(ask_[0], told_[1]) : 99);
		}
		close(ask_[0]);
		close(told_[1]);
	}
	~ReaderChild()
	{
		close(ask_[1]);
		close(told_[0]);
		if (pid_ > 0)
			waitpid(pid_, nullptr, 0);
	}
	ReaderChild(const ReaderChild &) = delete;
	ReaderChild &operator=(const ReaderChild &) = delete;

	bool ask() { return write(ask_[1], "r", 1) == 1; }
	int told() const { return told_[0]; }
	// Ends the requests and waits: the child's exit status, or -1.
	int status()
	{
		close(ask_[1]);
		ask_[1] = -1;
		int status = 0;
		bool waited = waitpid(std::exchange(pid_, -1), &status, 0) > 0;
		return waited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	}

private:
	pid_t pid_ = -1;
	int ask_[2]{-1, -1}, told_[2]{-1, -1};
};

class ReliabilitySharedRead : public testing::Test {
protected:
	TempDir dir;
	std::string name = dir / "db";
	std::string file = name + ".db";
	std::map<std::string, std::string> records;

	void SetUp() override
	{
		if (geteuid() != 0)
			GTEST_SKIP() << "needs root, to read and write as other users (daemon, nobody)";
		ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
		for (int i = 0; i < 30; i++)
			records["k" + std::to_string(i)] = std::string(static_cast<size_t>(10 + i * 40), 'd');
	}

	// The owner's database, made as the case says.
	std::string make(bool published)
	{
		return as(owner, [&]() -> std::string {
			DB *db = published ? db_open_staged(name.c_str(), 0644)
					   : dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
			if (db == nullptr)
				return std::string("cannot make the database: ") + std::strerror(errno);
			for (const auto &[key, data] : records)
				dbm_store(db, as_datum(key), as_datum(data), DBM_INSERT);
			return (published ? db_publish(db, 0) : db_close(db)) == 0 ? "" : std::strerror(errno);
		});
	}

	// Removes the log, index and mark beside the database, as an earlier
	// version of the library left a published database, or as a copy of
	// the file alone has it.
	void leave_nothing_beside()
	{
		for (const char *suffix : {"-wal", "-shm", "-ndbm"})
			unlink((file + suffix).c_str());
	}

	// The reader reads, creates no file, and the owner stores afterwards.
	void check_reader_then_owner()
	{
		EXPECT_EQ(read_as_reader(name, records), "");
		EXPECT_EQ(files_of(dir, reader), "") << "files the reader left";
		EXPECT_EQ(stored_as_owner(name, "after", "the owner's"), "");
		records["after"] = "the owner's";
		EXPECT_EQ(read_as_reader(name, records), "");
		EXPECT_EQ(files_of(dir, reader), "") << "files the reader left";
	}
};

TEST_F(ReliabilitySharedRead, APublishedDatabase)
{
	ASSERT_EQ(make(true), "");
	check_reader_then_owner();
}

// As an earlier version of the library left a published database, or a
// copy of the file alone: no log or index beside it.
TEST_F(ReliabilitySharedRead, ADatabaseWithNothingBesideIt)
{
	ASSERT_EQ(make(false), "");
	leave_nothing_beside();
	check_reader_then_owner();
}

TEST_F(ReliabilitySharedRead, ADatabaseMadeReadOnlyAndWritableAgain)
{
	ASSERT_EQ(make(true), "");
	leave_nothing_beside();
	ASSERT_EQ(as(owner, [&] { return chmod(file.c_str(), 0444) == 0 ? "" : std::strerror(errno); }), "");
	EXPECT_EQ(read_as_reader(name, records), "");
	EXPECT_EQ(files_of(dir, reader), "") << "files the reader left";
	ASSERT_EQ(as(owner, [&] { return chmod(file.c_str(), 0644) == 0 ? "" : std::strerror(errno); }), "");
	check_reader_then_owner();
}

// The log of a killed writer, its commits not yet in the file, without
// its index: a reader could read the commits only by making the index,
// and is refused, leaving nothing; the owner's next open reads them.
TEST_F(ReliabilitySharedRead, TheLogOfAKilledWriterWithoutItsIndex)
{
	ASSERT_EQ(make(true), "");
	ASSERT_EQ(as(owner,
			  [&]() -> std::string {
				  DBM *db = dbm_open(name.c_str(), O_RDWR, 0);
				  for (int i = 0; db != nullptr && i < 20; i++)
					  dbm_store(db, as_datum("killed" + std::to_string(i)), as_datum("logged"),
						  DBM_INSERT);
				  raise(SIGKILL);
				  return "";
			  }),
		std::string("killed by signal ") + strsignal(SIGKILL));
	for (int i = 0; i < 20; i++)
		records["killed" + std::to_string(i)] = "logged";
	ASSERT_EQ(unlink((file + "-shm").c_str()), 0);
	std::vector<std::string> before = dir.entries();
	EXPECT_EQ(as(reader,
			  [&]() -> std::string {
				  errno = 0;
				  DbmHandle db = open_dbm(name, O_RDONLY);
				  return db == nullptr && errno == EACCES
					  ? ""
					  : "the reader's dbm_open was not refused with EACCES";
			  }),
		"");
	EXPECT_EQ(dir.entries(), before);
	EXPECT_EQ(stored_as_owner(name, "after", "the owner's"), "");
	records["after"] = "the owner's";
	EXPECT_EQ(read_as_reader(name, records), "");
	EXPECT_EQ(files_of(dir, reader), "") << "files the reader left";
}

// The reader holds its handle open and reads again after each store the
// owner makes meanwhile, the first of which makes the log and index.
TEST_F(ReliabilitySharedRead, TheOwnerWritesWhileTheReaderReads)
{
	ASSERT_EQ(make(false), "");
	leave_nothing_beside();
	// The reader answers each request with what it read: the data of the
	// owner's last store.
	ReaderChild child([&](int ask, int told) {
		DbmHandle db = open_dbm(name, O_RDONLY);
		char request = 0;
		bool answered = db != nullptr;
		while (answered && read(ask, &request, 1) == 1) {
			std::string data = as_string(dbm_fetch(db.get(), as_datum("round"))) + "\n";
			answered = write(told, data.data(), data.size()) == static_cast<ssize_t>(data.size());
		}
		db.reset();  // memcheck counts what a child keeps at _exit as lost
		return answered ? 0 : 2;
	});
	FILE *answers = fdopen(dup(child.told()), "r");
	char line[64];
	for (int i = 0; i < 6; i++) {
		ASSERT_EQ(stored_as_owner(name, "round", std::to_string(i)), "");
		ASSERT_TRUE(child.ask());
		ASSERT_NE(std::fgets(line, sizeof line, answers), nullptr) << "the reader stopped at round " << i;
		EXPECT_EQ(std::string(line), std::to_string(i) + "\n");
	}
	std::fclose(answers);
	EXPECT_EQ(child.status(), 0);
	EXPECT_EQ(files_of(dir, reader), "") << "files the reader left";
}

}  // namespace

namespace {

// A read group on a handle that reads its file alone holds the file, as
// it stood when the group began, until the group ends: meanwhile the
// owner's open for writing, which would first make the log and index,
// waits for it (and fails with EAGAIN when it may not wait); once the
// group ends, the owner stores, and the reader's next read sees it.
TEST_F(ReliabilitySharedRead, AReadGroupOfAReaderAloneHoldsTheFileUntilItEnds)
{
	ASSERT_EQ(make(false), "");
	leave_nothing_beside();
	ReaderChild child([&](int ask, int told) {
		DbmHandle db = open_dbm(name, O_RDONLY);
		char request = 0;
		bool grouped = db != nullptr && db_begin(db.get()) == 0 && walk(db.get()).size() == 30;
		if (!grouped || write(told, "g", 1) != 1 || read(ask, &request, 1) != 1)
			return 2;
		bool same = walk(db.get()).size() == 30 && db_commit(db.get()) == 0;
		if (!same || write(told, "c", 1) != 1 || read(ask, &request, 1) != 1)
			return 3;
		bool seen = as_string(dbm_fetch(db.get(), as_datum("after"))) == "the owner's";
		db.reset();  // memcheck counts what a child keeps at _exit as lost
		return seen ? 0 : 4;
	});
	char step = 0;
	ASSERT_EQ(read(child.told(), &step, 1), 1);
	EXPECT_EQ(as(owner,
			  [&]() -> std::string {
				  errno = 0;
				  DbmHandle db = open_dbm(name, O_RDWR | O_NONBLOCK);
				  return db == nullptr && errno == EAGAIN
					  ? ""
					  : "the owner's open did not wait for the group";
			  }),
		"");
	ASSERT_TRUE(child.ask());
	ASSERT_EQ(read(child.told(), &step, 1), 1);
	EXPECT_EQ(stored_as_owner(name, "after", "the owner's"), "");
	ASSERT_TRUE(child.ask());
	EXPECT_EQ(child.status(), 0);
	EXPECT_EQ(files_of(dir, reader), "") << "files the reader left";
}

}  // namespace
