// SPDX-License-Identifier: MIT
// A command that fails undoes only its own work: a load that created the
// database and then fails leaves what another process stored in it
// meanwhile, and was told had been stored.
#include "records.h"
#include "run_dbmtool.h"
#include "../reliability/run_config.h"
#include "../support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Another program that stores one record, creating the database when it
// is missing.
class Storer {
public:
	Storer(const std::string &name, const std::string &key, const std::string &data)
	{
		pid_ = fork();
		if (pid_ < 0)
			throw std::runtime_error("fork failed");
		if (pid_ == 0) {
			execl(STORE_ONE_PATH, STORE_ONE_PATH, name.c_str(), key.c_str(), data.c_str(),
				static_cast<char *>(nullptr));
			_exit(127);
		}
	}
	~Storer() { acknowledged(); }

	// Waits, a few seconds at most, until it has the file at path open
	// (the database, which it may be waiting to write) or has exited.
	void wait_until_open(const std::string &path) const
	{
		std::string file = std::filesystem::canonical(std::filesystem::path(path).parent_path()) /
			std::filesystem::path(path).filename();
		std::string fds = "/proc/" + std::to_string(pid_) + "/fd";
		auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
		while (std::chrono::steady_clock::now() < deadline) {
			std::error_code ignored;
			for (const auto &fd : std::filesystem::directory_iterator(fds, ignored))
				if (std::filesystem::read_symlink(fd.path(), ignored) == file)
					return;
			if (exited())
				return;
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
	}
	Storer(const Storer &) = delete;
	Storer &operator=(const Storer &) = delete;

	// Waits for it: whether dbm_open, dbm_store and db_close all returned
	// success.
	bool acknowledged()
	{
		if (pid_ > 0) {
			int status = 0;
			while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
			}
			acknowledged_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
			pid_ = -1;
		}
		return acknowledged_;
	}

private:
	bool exited() const
	{
		std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
		std::string line;
		std::getline(stat, line);
		size_t end_of_name = line.rfind(')');
		return end_of_name == std::string::npos || line.compare(end_of_name, 3, ") Z") == 0;
	}

	pid_t pid_;
	bool acknowledged_ = false;
};

// Waits, a few seconds at most, until dir holds a file.
bool wait_for_a_file(const TempDir &dir)
{
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	while (dir.entries().empty()) {
		if (std::chrono::steady_clock::now() > deadline)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	}
	return true;
}

// The records of the database name, or none when there is no database.
Records records_if_any(const std::string &name)
{
	return std::filesystem::exists(name + ".db") ? read_database(name) : Records{};
}

enum class End { bad_line, interrupt, input_end };

// Each round: a load into a database that does not exist begins (it
// has made a file), another process opens the database to store a
// record, and the load ends, while the other has the database open
// (and may be waiting to write it) or after its store.  Whatever the load did, the
// other record is there whenever its store was acknowledged, and the
// database holds the whole load or none of it.
TEST(Undo, AFailedLoadKeepsWhatAnotherProcessStored)
{
	struct Case {
		const char *what;
		End end;
		bool store_first;
	};
	const Case cases[] = {
		{"bad line, while the other has it open", End::bad_line, false},
		{"bad line, after the other's store", End::bad_line, true},
		{"SIGINT, while the other has it open", End::interrupt, false},
		{"SIGINT, after the other's store", End::interrupt, true},
		{"input ends, while the other has it open", End::input_end, false},
		{"input ends, after the other's store", End::input_end, true},
	};
	// NDBM_ROUNDS sets the rounds of every case, for a longer run by hand.
	const long rounds = count_from_env("NDBM_ROUNDS", 2);
	long acknowledged_stores = 0, missing = 0, published = 0, refused = 0;
	for (long round = 0; round < rounds; ++round) {
		for (const Case &c : cases) {
			SCOPED_TRACE(c.what);
			TempDir dir;
			std::string name = dir / "db";
			RunningDbmtool load({name, "load"});
			load.write("a\t1\nb\t2\n");
			ASSERT_TRUE(wait_for_a_file(dir));
			Storer other(name, "other", "theirs");
			other.wait_until_open(name + ".db");
			bool acknowledged = c.store_first && other.acknowledged();
			if (c.end == End::bad_line)
				load.write("bad line\n");
			else if (c.end == End::interrupt)
				load.signal(SIGINT);
			Outcome outcome = load.finish();
			acknowledged = other.acknowledged();

			Records records = records_if_any(name);
			if (acknowledged) {
				EXPECT_EQ(records.count("other"), 1u) << outcome.err;
				missing += records.count("other") == 0;
			}
			bool loaded = records.count("a") == 1;
			EXPECT_EQ(records.count("b") == 1, loaded);
			EXPECT_EQ(outcome.status, loaded ? 0 : 3) << outcome.err;
			if (c.end != End::input_end) {
				EXPECT_FALSE(loaded);
			} else if (acknowledged && !loaded) {
				EXPECT_EQ(outcome.err,
					"dbmtool: " + name +
						".db: another process created the "
						"database while the load built it; the load stored nothing\n");
			}
			for (const std::string &entry : dir.entries())
				EXPECT_TRUE(entry.starts_with("db.db")) << entry;
			acknowledged_stores += acknowledged;
			published += loaded;
			refused += c.end == End::input_end && !loaded;
		}
	}
	std::cout << "[ figures  ] failing loads beside another store: " << rounds * std::size(cases) << " loads, "
		  << acknowledged_stores << " other stores acknowledged, " << missing << " of them missing; "
		  << published << " loads published, " << refused << " refused for the other's database\n";
}

}  // namespace
