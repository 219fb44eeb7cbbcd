// SPDX-License-Identifier: MIT
// A database replaced while other processes have it open: by rename(2),
// as index builders do, and by db_publish with DB_PUBLISH_REPLACE.  Old
// handles read the old database whole and their stores fail with
// ESTALE; new opens get the new database, and what is stored through
// them stays.
#include "../reliability/bounded_child.h"
#include "../support/dbm_handle.h"
#include "../support/temp_dir.h"
#include "serving_child.h"

#include <ndbm/db.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int records = 200;

std::string key_of(int i)
{
	return "k" + std::to_string(i);
}

// Stores every record with data version, one commit each, and then
// "last" in a commit of its own: so many commits that the two databases'
// last transactions differ, as their meta pages say.
bool fill(DBM *db, const std::string &version, int commits)
{
	for (int i = 0; i < records; i++)
		if (dbm_store(db, as_datum(key_of(i)), as_datum(version), DBM_REPLACE) != 0)
			return false;
	for (int i = 0; i < commits; i++)
		if (dbm_store(db, as_datum("last"), as_datum(version + std::to_string(i)), DBM_REPLACE) != 0)
			return false;
	return true;
}

// "" when the handle's database holds every record of version, "last"
// at its final commit, and extra records of the names given.
std::string holds(DBM *db, const std::string &version, const std::string &last)
{
	int seen = 0;
	for (datum k = dbm_firstkey(db); k.dptr != nullptr; k = dbm_nextkey(db)) {
		std::string key = as_string(k), data = as_string(dbm_fetch(db, k));
		if (key == "last") {
			if (data != last)
				return "last is " + data + ", not " + last;
		} else if (key[0] == 'k' && data != version) {
			return key + " is " + data + ", not " + version;
		}
		seen++;
	}
	if (dbm_error(db))
		return std::string("a read failed: ") + std::strerror(errno);
	return seen >= records + 1 ? "" : "only " + std::to_string(seen) + " records";
}

int store_through(DBM *db)
{
	return dbm_store(db, as_datum("from the old"), as_datum("x"), DBM_REPLACE);
}

// Handles on the old database in the serving child, opened before the
// rename: 'o' opens a reader and a writer and reads through both, 'r'
// reads the whole database through each, 's' stores, begins a group and
// compacts through the writer.
class OldHandles {
public:
	explicit OldHandles(const std::string &name) : name_(name) {}

	std::string serve(char request)
	{
		switch (request) {
		case 'o':
			reader_ = open_dbm(name_, O_RDONLY);
			writer_ = open_dbm(name_, O_RDWR);
			if (reader_ == nullptr || writer_ == nullptr)
				return std::string("open: ") + std::strerror(errno);
			return as_string(dbm_fetch(reader_.get(), as_datum("k0")));
		case 'r': {
			dbm_clearerr(writer_.get());
			std::string problem = holds(reader_.get(), "old", "old6");
			return problem.empty() ? holds(writer_.get(), "old", "old6") : problem;
		}
		case 's': {
			// A store, a group and a compaction: each refused alike.
			std::string answers;
			int (*const writes[])(DBM *) = {store_through, db_begin, db_compact};
			for (int (*write)(DBM *) : writes) {
				errno = 0;
				int status = write(writer_.get());
				answers += (answers.empty() ? "" : ", ") + std::to_string(status) + " " +
					std::strerror(errno);
			}
			return answers;
		}
		}
		return "unknown request";
	}

private:
	std::string name_;
	DbmHandle reader_, writer_;
};

TEST(LmdbReplaced, ByARenameOldHandlesKeepTheOldDatabaseAndNewOpensGetTheNew)
{
	TempDir dir;
	std::string name = "lmdb://" + (dir / "index");
	{
		DbmHandle db = open_dbm(name);
		ASSERT_NE(db, nullptr);
		ASSERT_TRUE(fill(db.get(), "old", 7));
	}
	OldHandles old(name);
	ServingChild holder([&](char request) { return old.serve(request); });
	ASSERT_EQ(holder.ask('o'), "old");
	{
		DbmHandle built = open_dbm("lmdb://" + (dir / "build"));
		ASSERT_NE(built, nullptr);
		ASSERT_TRUE(fill(built.get(), "new", 4));
	}
	ASSERT_EQ(rename((dir / "build.db").c_str(), (dir / "index.db").c_str()), 0);

	DbmHandle fresh = open_dbm(name, O_RDWR);
	ASSERT_NE(fresh, nullptr) << std::strerror(errno);
	EXPECT_EQ(holds(fresh.get(), "new", "new3"), "");
	ASSERT_EQ(dbm_store(fresh.get(), as_datum("last"), as_datum("new4"), DBM_REPLACE), 0);
	EXPECT_EQ(holder.ask('r'), "") << "an old handle after a commit to the new database";
	std::string stale = std::string("-1 ") + std::strerror(ESTALE);
	EXPECT_EQ(holder.ask('s'), stale + ", " + stale + ", " + stale);
	ASSERT_EQ(dbm_store(fresh.get(), as_datum("k0"), as_datum("new"), DBM_REPLACE), 0);
	EXPECT_EQ(holder.ask('r'), "");
	EXPECT_EQ(holds(fresh.get(), "new", "new4"), "");
	fresh.reset();
	DbmHandle again = open_dbm(name, O_RDONLY);
	ASSERT_NE(again, nullptr);
	EXPECT_EQ(holds(again.get(), "new", "new4"), "");
	EXPECT_EQ(dbm_fetch(again.get(), as_datum("from the old")).dptr, nullptr);
	EXPECT_EQ(db_check(again.get()), 0);
}

// Readers and a writer in other processes run through replacements by
// db_publish: every open finds the name and one whole database of one
// generation, an old handle reads its own generation whole to the end,
// and every store acknowledged through a handle of the last generation
// is there at the end.
constexpr int generations = 8;

std::string publish(const std::string &name, int generation)
{
	DB *staged = db_open_staged(name.c_str(), 0644);
	if (staged == nullptr)
		return std::string("db_open_staged: ") + std::strerror(errno);
	std::string version = "g" + std::to_string(generation);
	for (int i = 0; i < records; i++)
		if (dbm_store(staged, as_datum(key_of(i)), as_datum(version), DBM_REPLACE) != 0)
			return std::string("staged store: ") + std::strerror(errno);
	if (dbm_store(staged, as_datum("last"), as_datum(version), DBM_REPLACE) != 0)
		return "staged store of last";
	return db_publish(staged, DB_PUBLISH_REPLACE) == 0 ? "" : std::string("db_publish: ") + std::strerror(errno);
}

// What a reader process finds: each open holds one generation whole;
// the handle it opened first keeps reading generation 0.
std::string read_through(const std::string &name, int ready)
{
	DbmHandle first = open_dbm(name, O_RDONLY);
	if (first == nullptr)
		return std::string("first open: ") + std::strerror(errno);
	(void)!write(ready, "r", 1);
	for (int round = 0; round < 400; round++) {
		DbmHandle db = open_dbm(name, O_RDONLY);
		if (db == nullptr)
			return std::string("open: ") + std::strerror(errno);
		std::string version = as_string(dbm_fetch(db.get(), as_datum("last")));
		if (std::string problem = holds(db.get(), version, version); !problem.empty())
			return "round " + std::to_string(round) + ": " + problem;
		if (version == "g" + std::to_string(generations))
			break;
	}
	return holds(first.get(), "g0", "g0");
}

// What a writer process finds: its stores through a handle of the last
// generation, each acknowledged, written to the pipe as "key\n".
std::string write_through(const std::string &name, int ready, int acknowledged)
{
	(void)!write(ready, "w", 1);
	for (int round = 0; round < 4000; round++) {
		DbmHandle db = open_dbm(name, O_RDWR);
		if (db == nullptr)
			return std::string("open: ") + std::strerror(errno);
		std::string version = as_string(dbm_fetch(db.get(), as_datum("last")));
		for (int i = 0;; i++) {
			std::string key = "w" + std::to_string(round) + "-" + std::to_string(i);
			if (dbm_store(db.get(), as_datum(key), as_datum(version), DBM_REPLACE) != 0) {
				if (errno != ESTALE)
					return std::string("store: ") + std::strerror(errno);
				break;
			}
			if (version == "g" + std::to_string(generations)) {
				std::string line = key + "\n";
				(void)!write(acknowledged, line.data(), line.size());
				if (i == 50)
					return "";
			}
		}
	}
	return "never reached the last generation";
}

pid_t spawn(const std::function<std::string()> &work)
{
	pid_t pid = fork();
	if (pid == 0) {
		std::string problem = in_bounded_child(work, 60);
		_exit(problem.empty() ? 0 : (fprintf(stderr, "%s\n", problem.c_str()), 1));
	}
	return pid;
}

TEST(LmdbReplaced, ByDbPublishWhileReadersAndAWriterRunThroughIt)
{
	TempDir dir;
	std::string name = "lmdb://" + (dir / "db");
	ASSERT_EQ(publish(name, 0), "");
	int ready[2], acknowledged[2];
	ASSERT_EQ(pipe(ready), 0);
	ASSERT_EQ(pipe(acknowledged), 0);
	std::vector<pid_t> children;
	for (int reader = 0; reader < 2; reader++)
		children.push_back(spawn([&] { return read_through(name, ready[1]); }));
	children.push_back(spawn([&] { return write_through(name, ready[1], acknowledged[1]); }));
	close(acknowledged[1]);
	char c;
	for (size_t i = 0; i < children.size(); i++)
		ASSERT_EQ(read(ready[0], &c, 1), 1);
	for (int generation = 1; generation <= generations; generation++)
		ASSERT_EQ(publish(name, generation), "") << "generation " << generation;
	std::string keys = read_until_closed(acknowledged[0]);
	for (pid_t child : children) {
		int status = 0;
		ASSERT_EQ(waitpid(child, &status, 0), child);
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a child failed";
	}
	DbmHandle db = open_dbm(name, O_RDONLY);
	ASSERT_NE(db, nullptr);
	size_t found = 0, lines = 0;
	for (size_t at = 0, end; (end = keys.find('\n', at)) != std::string::npos; at = end + 1, lines++)
		found += dbm_fetch(db.get(), as_datum(keys.substr(at, end - at))).dptr != nullptr;
	EXPECT_GT(lines, 0u);
	EXPECT_EQ(found, lines) << "stores acknowledged through the last generation's handles are missing";
	EXPECT_EQ(db_check(db.get()), 0);
	close(ready[0]);
	close(ready[1]);
	close(acknowledged[0]);
}

}  // namespace
