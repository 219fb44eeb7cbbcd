// SPDX-License-Identifier: MIT
// A database replaced while other processes have it open, as index
// builders replace one: a new database built under a name of its own and
// renamed over the old with rename(2), or published over it with
// db_publish(DB_PUBLISH_REPLACE).  Every handle is a process of its own.
// Handles open on the old database read it whole or fail with ESTALE, and
// never see a record of the new one; their stores fail with ESTALE and
// never reach the new one; every store acknowledged through a handle on
// the new database stays; a new open finds the new database whole; and
// nothing an old database left beside the name, however its handles
// ended, reaches the new one.
#include "agent.h"
#include "bounded_child.h"
#include "run_config.h"

#include "../test_support.h"

#include <ndbm/db.h>
#include <ndbm.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

namespace {

// The records of a database made by make(), as an agent's walk gives
// them: prefix0 to prefixN-1, each holding data.
std::string records(const std::string &prefix, int count, const std::string &data)
{
	std::vector<std::string> keys;
	for (int i = 0; i < count; i++)
		keys.push_back(prefix + std::to_string(i));
	std::sort(keys.begin(), keys.end());
	std::string walked;
	for (const std::string &key : keys)
		walked += key + "=" + data + " ";
	return walked;
}

// Makes the database name with those records, in a process of its own.
std::string make(const std::string &name, const std::string &prefix, int count, const std::string &data)
{
	return in_bounded_child([&]() -> std::string {
		DBM *db = dbm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
		if (db == nullptr)
			return std::string("dbm_open: ") + std::strerror(errno);
		for (int i = 0; i < count; i++)
			if (dbm_store(db, as_datum(prefix + std::to_string(i)), as_datum(data), DBM_INSERT) != 0)
				return std::string("dbm_store: ") + std::strerror(errno);
		return db_close(db) == 0 ? "" : std::string("db_close: ") + std::strerror(errno);
	});
}

// The records a new read-only handle finds, and whether db_check passes.
std::string walk_of(const std::string &name)
{
	Agent reader(name, O_RDONLY);
	return reader.opened() ? reader.walk() : "cannot open";
}

std::string checked(const std::string &name)
{
	return in_bounded_child([&]() -> std::string {
		DbmHandle db = open_dbm(name, O_RDONLY);
		if (db == nullptr)
			return std::string("dbm_open: ") + std::strerror(errno);
		return db_check(db.get()) == 0 ? "" : std::string("db_check: ") + std::strerror(errno);
	});
}

class ReliabilityReplace : public testing::Test {
protected:
	TempDir dir;
	std::string name = dir / "index";
	std::string file = name + ".db";
	std::string built = dir / "built";
	const std::string new_records = records("new", 40, "n");

	void SetUp() override { ASSERT_EQ(make(name, "old", 60, "o"), ""); }

	// The new database, built apart and renamed over the old.
	void rename_new_over_old()
	{
		ASSERT_EQ(make(built, "new", 40, "n"), "");
		ASSERT_EQ(rename((built + ".db").c_str(), file.c_str()), 0) << std::strerror(errno);
	}
};

// An old walk goes on in the old database, whole, or fails with ESTALE.
void expect_old_or_stale(const std::string &walked, const std::string &old)
{
	EXPECT_TRUE(walked == old || walked == error_answer(ESTALE)) << walked.substr(0, 200);
}

TEST_F(ReliabilityReplace, HandlesOpenOnADatabaseRenamedOver)
{
	Agent old_reader(name, O_RDONLY), old_writer(name, O_RDWR);
	ASSERT_TRUE(old_reader.opened() && old_writer.opened());
	ASSERT_EQ(old_writer.store("old_late", "o"), "ok");
	const std::string old_whole = walk_of(name);
	std::string first = old_reader.walk_begin(10);
	ASSERT_EQ(first, old_whole.substr(0, first.size()));
	rename_new_over_old();

	Agent new_writer(name, O_RDWR);
	ASSERT_TRUE(new_writer.opened());
	ASSERT_EQ(new_writer.store("new_fresh", "n"), "ok");
	EXPECT_EQ(walk_of(name), new_records + "new_fresh=n ");
	std::string rest = old_reader.walk_rest();
	EXPECT_TRUE(first + rest == old_whole || rest == error_answer(ESTALE)) << rest.substr(0, 200);
	expect_old_or_stale(old_reader.walk(), old_whole);
	EXPECT_EQ(old_writer.store("old_after", "o"), error_answer(ESTALE));
	EXPECT_EQ(old_writer.close(), "ok");
	EXPECT_EQ(old_reader.close(), "ok");
	EXPECT_EQ(new_writer.store("new_after", "n"), "ok");
	EXPECT_EQ(new_writer.close(), "ok");
	EXPECT_EQ(walk_of(name), new_records + "new_after=n new_fresh=n ");
	EXPECT_EQ(checked(name), "");
}

// The old database's last handle closes after the new database has taken
// stores: its close copies its own log into its own file, and nothing of
// the new one's is lost.
TEST_F(ReliabilityReplace, TheOldDatabasesLastCloseLosesNoStoreOfTheNewOne)
{
	Agent old_writer(name, O_RDWR);
	ASSERT_TRUE(old_writer.opened());
	ASSERT_EQ(old_writer.store("old_late", "o"), "ok");
	rename_new_over_old();
	std::string stored;
	{
		Agent new_writer(name, O_RDWR);
		ASSERT_TRUE(new_writer.opened());
		for (int i = 0; i < 5; i++) {
			ASSERT_EQ(new_writer.store("fresh" + std::to_string(i), "n"), "ok");
			stored += "fresh" + std::to_string(i) + "=n ";
		}
		EXPECT_EQ(new_writer.close(), "ok");
	}
	EXPECT_EQ(old_writer.close(), "ok");
	EXPECT_EQ(walk_of(name), stored + new_records);
	EXPECT_EQ(checked(name), "");
}

// A writer killed with its commits in the log, not yet in the file: the
// log stays beside the name, and the database renamed over it must not
// take it for its own.
TEST_F(ReliabilityReplace, TheLogOfAKilledWriterStaysTheOldDatabases)
{
	ASSERT_EQ(in_bounded_child([&] {
		DBM *db = dbm_open(name.c_str(), O_RDWR, 0);
		for (int i = 0; db != nullptr && i < 200; i++)
			dbm_store(
				db, as_datum("old" + std::to_string(i)), as_datum(std::string(300, 'k')), DBM_REPLACE);
		raise(SIGKILL);
		return std::string();
	}),
		std::string("killed by signal ") + strsignal(SIGKILL));
	rename_new_over_old();
	EXPECT_EQ(walk_of(name), new_records);
	EXPECT_EQ(checked(name), "");
}

// Frames left in the log after every handle closed: a reader in the
// middle of a transaction kept the writer's close from copying them into
// the file.  They are the old database's.
TEST_F(ReliabilityReplace, FramesLeftInTheLogAfterEveryCloseStayTheOldDatabases)
{
	int held[2], release[2];
	ASSERT_EQ(pipe(held), 0);
	ASSERT_EQ(pipe(release), 0);
	pid_t pid = fork();
	if (pid == 0) {
		alarm(30);
		sqlite3 *conn = nullptr;
		char byte = 0;
		bool holding = sqlite3_open_v2(file.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
			sqlite3_exec(conn, "BEGIN; SELECT count(*) FROM records", nullptr, nullptr, nullptr) ==
				SQLITE_OK;
		bool released = holding && write(held[1], "h", 1) == 1 && read(release[0], &byte, 1) == 1;
		sqlite3_close(conn);
		_exit(released ? 0 : 1);
	}
	char byte = 0;
	ASSERT_EQ(read(held[0], &byte, 1), 1);
	{
		Agent writer(name, O_RDWR);
		ASSERT_TRUE(writer.opened());
		for (int i = 0; i < 100; i++)
			ASSERT_EQ(writer.store("old" + std::to_string(i), std::string(200, 'f')), "ok");
		EXPECT_EQ(writer.close(), "ok");
	}
	ASSERT_EQ(write(release[1], "r", 1), 1);
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	struct stat log;
	ASSERT_EQ(stat((file + "-wal").c_str(), &log), 0);
	ASSERT_GT(log.st_size, 32) << "the log was emptied after all";
	rename_new_over_old();
	EXPECT_EQ(walk_of(name), new_records);
	EXPECT_EQ(checked(name), "");
}

}  // namespace

namespace {

// Generation g of a database published over the one before: its records
// gen0 to gen{K-1}, each holding "g<g>", and "generation" holding g.
constexpr int generation_records = 100;

// How a new generation replaces the database: published over it, or
// built under a name of its own and renamed over it with rename(2), which
// leaves that name's log, index and mark behind.
enum class Replacement { publish, rename };

void store_generation(DB *db, int g)
{
	std::string data = "g" + std::to_string(g);
	dbm_store(db, as_datum("generation"), as_datum(std::to_string(g)), DBM_REPLACE);
	for (int i = 0; i < generation_records; i++)
		dbm_store(db, as_datum("gen" + std::to_string(i)), as_datum(data), DBM_REPLACE);
}

std::string replace_generations(const std::string &name, int first, int last, Replacement how)
{
	return in_bounded_child(
		[&]() -> std::string {
			for (int g = first; g <= last; g++) {
				std::string built = name + "-built" + std::to_string(g);
				DB *db = how == Replacement::publish
					? db_open_staged(name.c_str(), 0644)
					: dbm_open(built.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
				if (db == nullptr)
					return std::string("cannot build: ") + std::strerror(errno);
				store_generation(db, g);
				int status =
					how == Replacement::publish ? db_publish(db, DB_PUBLISH_REPLACE) : db_close(db);
				if (status == 0 && how == Replacement::rename)
					status = rename((built + ".db").c_str(), (name + ".db").c_str());
				if (status != 0)
					return std::string("cannot replace: ") + std::strerror(errno);
			}
			return "";
		},
		120);
}

// What a reader found wrong in one walk of a database: it must be one
// generation whole, with the records writers stored into that generation.
std::string check_generation(DBM *db)
{
	std::string generation;
	std::map<std::string, std::string> found;
	for (const std::string &key : walk(db))
		found[key] = as_string(dbm_fetch(db, as_datum(key)));
	if (dbm_error(db))
		return errno == ESTALE ? "" : std::string("the walk failed: ") + std::strerror(errno);
	auto it = found.find("generation");
	if (it == found.end())
		return "a walk found no generation";
	std::string data = "g" + it->second;
	int generation_count = 0;
	for (const auto &[key, value] : found) {
		if (key != "generation" && value != data)
			return "generation " + it->second + " holds " + key + "=" + value;
		generation_count += key.starts_with("gen") && key != "generation";  // not a writer's w_
	}
	return generation_count == generation_records ? ""
						      : "a generation in part: " + std::to_string(generation_count);
}

// Opens, walks and closes the database again and again until stop exists,
// a bounded number of times.  An open may find the database replaced
// eight times over while it looks at it, and fail with EAGAIN.
// The answer is "walked N busy M", N the walks checked, M the opens that
// failed with EAGAIN.
std::string read_through(const std::string &name, const std::string &stop)
{
	int walks = 0, busy = 0;
	for (int round = 0; round < 5000 && access(stop.c_str(), F_OK) != 0; round++) {
		DbmHandle db = open_dbm(name, O_RDONLY);
		if (db == nullptr && errno == EAGAIN) {
			busy++;
			continue;
		}
		if (db == nullptr)
			return std::string("dbm_open: ") + std::strerror(errno);
		std::string problem = check_generation(db.get());
		if (!problem.empty())
			return problem;
		walks++;
	}
	return "walked " + std::to_string(walks) + " busy " + std::to_string(busy);
}

// Opens the database again and again, reads its generation and stores a
// record of its own that holds it: the answer lists each store
// acknowledged, as "key generation" lines.
std::string write_through(const std::string &name, const std::string &stop, const std::string &writer)
{
	std::string acknowledged;
	for (int round = 0; round < 5000 && access(stop.c_str(), F_OK) != 0; round++) {
		DBM *db = dbm_open(name.c_str(), O_RDWR, 0);
		if (db == nullptr && errno == EAGAIN)
			continue;
		if (db == nullptr)
			return std::string("error: dbm_open: ") + std::strerror(errno);
		std::string generation = as_string(dbm_fetch(db, as_datum("generation")));
		std::string key = "w_" + writer + "_" + std::to_string(round);
		int stored = dbm_store(db, as_datum(key), as_datum("g" + generation), DBM_REPLACE);
		int err = errno;
		if (db_close(db) == 0 && stored == 0)
			acknowledged += key + " " + generation + "\n";
		else if (stored != 0 && err != ESTALE)
			return std::string("error: dbm_store: ") + std::strerror(err);
	}
	return acknowledged;
}

}  // namespace

// Readers and writers in processes of their own open, read and write the
// database while a loader replaces it, generation after generation.  No
// reader ever finds the name missing or a generation in part or mixed;
// no writer's store reaches a generation it did not open; and every store
// acknowledged through a handle on the last generation is in it.  When
// the tests run as root, one reader is the user nobody, which may make no
// file beside the database and reads it alone where its log and index
// are not yet the new generation's.
class ReliabilityReplacements : public ReliabilityReplace, public testing::WithParamInterface<Replacement> {};

TEST_P(ReliabilityReplacements, ReadersAndWritersRunThroughThem)
{
	const Replacement how = GetParam();
	const int generations = static_cast<int>(count_from_env("NDBM_ROUNDS", 10));
	ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
	ASSERT_EQ(replace_generations(name, 0, 0, how), "");
	std::string stop = dir / "stop";
	std::vector<pid_t> children;
	std::vector<FILE *> reports;
	auto start = [&](std::function<std::string()> body) {
		int fds[2];
		ASSERT_EQ(pipe(fds), 0);
		pid_t pid = fork();
		if (pid == 0) {
			::close(fds[0]);
			std::string report = in_bounded_child(body, 120);
			ssize_t written = write(fds[1], report.data(), report.size());
			_exit(written == static_cast<ssize_t>(report.size()) ? 0 : 1);
		}
		::close(fds[1]);
		children.push_back(pid);
		reports.push_back(fdopen(fds[0], "r"));
	};
	for (int i = 0; i < 3; i++)
		start([&, i]() -> std::string {
			if (i == 0 && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
				return "cannot become nobody";
			return read_through(name, stop);
		});
	for (int i = 0; i < 2; i++)
		start([&, i] { return write_through(name, stop, std::to_string(i)); });
	EXPECT_EQ(replace_generations(name, 1, generations, how), "");
	write_file(stop, "");
	std::vector<std::string> answers;
	for (size_t i = 0; i < children.size(); i++) {
		std::string answer;
		char buffer[4096];
		size_t n;
		while ((n = std::fread(buffer, 1, sizeof buffer, reports[i])) > 0)
			answer.append(buffer, n);
		std::fclose(reports[i]);
		waitpid(children[i], nullptr, 0);
		answers.push_back(answer);
	}
	int walks = 0, busy = 0;
	for (int i = 0; i < 3; i++) {
		std::istringstream answer(answers[static_cast<size_t>(i)]);
		std::string walked, busy_word;
		int n = 0, m = 0;
		EXPECT_TRUE(answer >> walked >> n >> busy_word >> m && walked == "walked")
			<< answers[static_cast<size_t>(i)];
		walks += n;
		busy += m;
	}
	DbmHandle last = open_dbm(name, O_RDONLY);
	ASSERT_NE(last, nullptr);
	EXPECT_EQ(check_generation(last.get()), "");
	std::string final_generation = as_string(dbm_fetch(last.get(), as_datum("generation")));
	EXPECT_EQ(final_generation, std::to_string(generations));
	int acknowledged = 0, in_last = 0;
	for (size_t w = 3; w < answers.size(); w++) {
		EXPECT_FALSE(answers[w].starts_with("error")) << answers[w];
		std::istringstream lines(answers[w]);
		std::string key, generation;
		while (lines >> key >> generation) {
			acknowledged++;
			bool kept = dbm_fetch(last.get(), as_datum(key)).dptr != nullptr;
			if (generation == final_generation) {
				in_last++;
				EXPECT_TRUE(kept) << key << ": acknowledged through the last generation, and lost";
			} else {
				EXPECT_FALSE(kept)
					<< key << ": stored into generation " << generation << ", found in the last";
			}
		}
	}
	std::cout << "[ figures  ] replacements: " << generations << " generations "
		  << (how == Replacement::publish ? "published" : "renamed") << " over the database, " << walks
		  << " walks of 3 readers, " << busy << " of their opens found it replaced 8 times over (EAGAIN), "
		  << acknowledged << " stores of 2 writers acknowledged, " << in_last
		  << " of them through the last generation\n";
}

INSTANTIATE_TEST_SUITE_P(Ways, ReliabilityReplacements, testing::Values(Replacement::publish, Replacement::rename),
	[](const testing::TestParamInfo<Replacement> &info) {
		return std::string(info.param == Replacement::publish ? "published" : "renamed");
	});

namespace {

// The handles of one process, on the old database and on the new, side by
// side: SQLite shares the locks of one process's connections to one file,
// and the old file's and the new one's must stay apart.
TEST_F(ReliabilityReplace, OldAndNewHandlesInOneProcess)
{
	DbmHandle old_reader = open_dbm(name, O_RDONLY), old_writer = open_dbm(name, O_RDWR);
	ASSERT_TRUE(old_reader && old_writer);
	ASSERT_EQ(dbm_store(old_writer.get(), as_datum("old_late"), as_datum("o"), DBM_REPLACE), 0);
	std::vector<std::string> old_keys = walk(old_reader.get());
	ASSERT_EQ(make(built, "new", 40, "n"), "");
	ASSERT_EQ(rename((built + ".db").c_str(), file.c_str()), 0);
	DbmHandle new_writer = open_dbm(name, O_RDWR), new_reader = open_dbm(name, O_RDONLY);
	ASSERT_TRUE(new_writer && new_reader);
	ASSERT_EQ(dbm_store(new_writer.get(), as_datum("new_fresh"), as_datum("n"), DBM_REPLACE), 0);
	EXPECT_EQ(walk(old_reader.get()), old_keys);
	EXPECT_EQ(walk(new_reader.get()).size(), 41u);
	errno = 0;
	EXPECT_EQ(dbm_store(old_writer.get(), as_datum("old_after"), as_datum("o"), DBM_REPLACE), -1);
	EXPECT_EQ(errno, ESTALE);
	EXPECT_EQ(db_close(old_writer.release()), 0);
	old_reader.reset();
	EXPECT_EQ(dbm_store(new_writer.get(), as_datum("new_after"), as_datum("n"), DBM_REPLACE), 0);
	new_writer.reset();
	new_reader.reset();
	EXPECT_EQ(walk_of(name), new_records + "new_after=n new_fresh=n ");
	EXPECT_EQ(checked(name), "");
}

}  // namespace
