// SPDX-License-Identifier: MIT
// The files the library keeps a database in, as db_resolve_file names
// them, and what dbmtool does with them: it writes a dump over none of
// them, and names the one that keeps the library from opening a
// database.
#include "records.h"
#include "run_dbmtool.h"
#include "../support/dbm_handle.h"
#include "../support/temp_dir.h"

#include <ndbm/db.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct NamedFile {
	std::string kind, path;
	bool operator==(const NamedFile &) const = default;
};

std::vector<NamedFile> files_of(const std::string &name)
{
	std::vector<NamedFile> files;
	char path[PATH_MAX];
	const char *kind = nullptr;
	for (unsigned index = 0; index < 10; index++) {
		int status = db_resolve_file(name.c_str(), index, &kind, path, sizeof path);
		if (status != 0) {
			EXPECT_EQ(status, 1) << name << " " << index << ": " << std::strerror(errno);
			break;
		}
		files.push_back({kind, path});
	}
	return files;
}

std::string real(const std::string &path)
{
	return std::filesystem::canonical(path).string();
}

ino_t inode_of(const std::string &path)
{
	struct stat st {};
	EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
	return st.st_ino;
}

// A writer that stored records, each acknowledged, and was killed before
// it could close: they are in the database's log alone.
void store_and_get_killed(const std::string &name, int records)
{
	int ready[2];
	if (pipe(ready) != 0)
		throw std::runtime_error("pipe failed");
	pid_t pid = fork();
	if (pid < 0)
		throw std::runtime_error("fork failed");
	if (pid == 0) {
		DBM *db = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
		for (int i = 0; db != nullptr && i < records; i++) {
			std::string key = "key" + std::to_string(i);
			if (dbm_store(db, as_datum(key), as_datum("acknowledged"), DBM_REPLACE) != 0)
				_exit(1);
		}
		char done = db != nullptr ? 'y' : 'n';
		if (write(ready[1], &done, 1) != 1)
			_exit(1);
		pause();
		_exit(0);
	}
	close(ready[1]);
	char done = 0;
	ssize_t got = read(ready[0], &done, 1);
	close(ready[0]);
	kill(pid, SIGKILL);
	waitpid(pid, nullptr, 0);
	if (got != 1 || done != 'y')
		throw std::runtime_error("the writer did not store its records");
}

class DatabaseFiles : public testing::Test {
protected:
	TempDir dir;
	std::string file = dir / "db";
	std::string lmdb = "lmdb://" + dir / "lm";
};

// The file engine names SQLite's three files beside the database and its
// mark, LMDB
// its lock file, etcd none; a database reached through a link has them
// beside the file the link leads to.
TEST_F(DatabaseFiles, TheLibraryNamesEachFileItKeepsADatabaseIn)
{
	std::string base = real(dir.path());
	EXPECT_EQ(files_of(file),
		(std::vector<NamedFile>{{"database", base + "/db.db"}, {"journal", base + "/db.db-journal"},
			{"log", base + "/db.db-wal"}, {"index", base + "/db.db-shm"}, {"mark", base + "/db.db-ndbm"}}));
	EXPECT_EQ(files_of(lmdb),
		(std::vector<NamedFile>{{"database", base + "/lm.db"}, {"lock file", base + "/lm.db-lock"}}));
	EXPECT_EQ(files_of("etcd://127.0.0.1:1/prefix"), std::vector<NamedFile>{});

	std::filesystem::create_directory(dir / "real");
	make_database(dir / "real/target", {});
	ASSERT_EQ(symlink("real/target.db", (dir / "link.db").c_str()), 0);
	std::vector<NamedFile> linked = files_of(dir / "link");
	ASSERT_EQ(linked.size(), 5u);
	EXPECT_EQ(linked[0].path, base + "/real/target.db");
	EXPECT_EQ(linked[2].path, base + "/real/target.db-wal");

	// As db_resolve fails, and for a buffer too short.
	const char *kind = nullptr;
	char path[PATH_MAX];
	EXPECT_EQ(db_resolve_file("", 0, &kind, path, sizeof path), -1);
	EXPECT_EQ(errno, ENOENT);
	EXPECT_EQ(db_resolve_file("nosuch://x", 0, &kind, path, sizeof path), -1);
	EXPECT_EQ(errno, EPROTONOSUPPORT);
	EXPECT_EQ(db_resolve_file(file.c_str(), 2, &kind, path, 8), -1);
	EXPECT_EQ(errno, ENAMETOOLONG);
	EXPECT_EQ(db_resolve_file(nullptr, 0, &kind, path, sizeof path), -1);
	EXPECT_EQ(errno, EINVAL);
}

// A dump or salvage into the log of a writer that was killed would
// replace the log and lose every record it holds: it is refused, by any
// name of the file, and the records stay.
TEST_F(DatabaseFiles, NoDumpIsWrittenOverTheDatabasesLog)
{
	store_and_get_killed(file, 100);
	std::string log = file + ".db-wal";
	std::string log_bytes = read_file(log);
	ASSERT_GT(log_bytes.size(), 0u);
	ASSERT_EQ(symlink("db.db-wal", (dir / "to-log").c_str()), 0);
	std::filesystem::create_directory(dir / "sub");
	struct Case {
		std::string command, output, kind;
	};
	const std::vector<Case> cases = {
		{"dump", log, "log"},
		{"salvage", log, "log"},
		{"dump", dir / "to-log", "log"},
		{"salvage", dir / "sub/../db.db-wal", "log"},
		{"dump", file + ".db-shm", "index"},
		{"dump", file + ".db-journal", "journal"},  // none yet: refused by its name
		{"salvage", file + ".db", "database"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.command + " " + c.output);
		Outcome outcome = run_dbmtool({file, c.command, c.output});
		EXPECT_EQ(outcome.status, 3);
		std::string what = c.kind == "database" ? "the database itself"
							: "the " + c.kind + " of the database " + real(file + ".db");
		EXPECT_EQ(outcome.err, "dbmtool: " + c.output + ": is " + what + "; write the dump to another file\n");
	}
	EXPECT_TRUE(read_file(log) == log_bytes) << "the log was written over";
	EXPECT_FALSE(std::filesystem::exists(file + ".db-journal"));
	EXPECT_EQ(read_database(file).size(), 100u);
}

// LMDB's lock file holds the reader slots and locks of every handle open
// on the database: a dump over it is refused while one is.
TEST_F(DatabaseFiles, NoDumpIsWrittenOverLmdbsLockFile)
{
	DbmHandle open = open_dbm(lmdb);
	ASSERT_TRUE(open);
	ASSERT_EQ(dbm_store(open.get(), as_datum("k"), as_datum("v"), DBM_REPLACE), 0);
	std::string lock = dir / "lm.db-lock";
	ino_t before = inode_of(lock);
	for (const std::string &output : {lock, dir / "lm.db"}) {
		Outcome outcome = run_dbmtool({dir / "lm", "dump", output});
		EXPECT_EQ(outcome.status, 3) << output;
		EXPECT_NE(outcome.err.find(": is the "), std::string::npos) << outcome.err;
	}
	EXPECT_EQ(inode_of(lock), before);
	datum found = dbm_fetch(open.get(), as_datum("k"));
	EXPECT_EQ(as_string(found), "v");
	Outcome other = run_dbmtool({dir / "lm", "dump", dir / "lm.db-lock.txt"});
	EXPECT_EQ(other.status, 0) << other.err;
}

// A file beside the database that the library refuses is named, with
// what is wrong with it, not said to make the database no database.
TEST_F(DatabaseFiles, TheFileBesideTheDatabaseThatKeepsItClosedIsNamed)
{
	make_database(file, {{"k", "v"}});
	std::string log = file + ".db-wal", base = real(dir.path());
	std::filesystem::remove(log);
	write_file(dir / "elsewhere", "");
	ASSERT_EQ(symlink("elsewhere", log.c_str()), 0);
	Outcome linked = run_dbmtool({file, "get", "k"});
	EXPECT_EQ(linked.status, 3);
	EXPECT_EQ(linked.err,
		"dbmtool: " + file + ".db: its log " + base +
			"/db.db-wal is a symbolic link, which the library refuses beside a database\n");

	std::filesystem::remove(log);
	std::filesystem::create_directory(log);
	Outcome directory = run_dbmtool({file, "count"});
	EXPECT_EQ(directory.status, 3);
	EXPECT_EQ(directory.err,
		"dbmtool: " + file + ".db: its log " + base +
			"/db.db-wal is not a regular file, which the library refuses beside a database\n");
}

}  // namespace
