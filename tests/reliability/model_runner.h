// SPDX-License-Identifier: MIT
// Drives one database with a random sequence of every ndbm operation and
// checks each result against an in-memory model of what it must hold.
#pragma once

#include "choices.h"
#include "printable.h"
#include "../support/dbm_handle.h"

#include <cstdint>
#include <deque>
#include <map>
#include <string>

// The faults the engine under test meets, beside the calls themselves: a
// store past the process's file size limit, and fork() with a handle open;
// and whether it offers read groups.
struct ModelFaults {
	bool file_size_limit = true;
	bool fork = true;
	// The engine writes a group's pages when the group commits: the limit
	// fails the store or the commit, and the test then holds it through both.
	bool limit_fails_the_commit = false;
	// db_begin on a read-only handle begins a read group; else it fails
	// with EPERM.
	bool read_groups = true;
};

class ModelRunner;

// Runs steps random operations of seed on runner, then compares the
// whole database with the model; returns what went wrong, or nothing.
std::string run_model(ModelRunner &runner, uint64_t seed, long steps);

class ModelRunner {
public:
	// file names the database as dbm_open takes it; it must not exist yet.
	explicit ModelRunner(std::string file, ModelFaults faults = {});

	// Runs one operation chosen by choices.  Returns false, with the
	// reason in problem(), when the database disagrees with the model.
	bool step(Choices &choices);

	// Walks the whole database and compares it with the model.
	bool check_contents();

	const std::string &problem() const { return problem_; }
	// The operations run so far, the last ones with what they did.
	uint64_t operations() const { return operations_; }
	uint64_t failed_groups() const { return failed_groups_; }
	uint64_t forks() const { return forks_; }
	std::string recent() const;

private:
	using Records = std::map<std::string, std::string>;

	bool store(Choices &choices, bool use_walk_key);
	bool fetch(Choices &choices, bool use_walk_key);
	bool remove(Choices &choices, bool use_walk_key);
	bool walk_step(bool first);
	bool reopen(bool read_only);
	bool begin_group();
	bool commit_group();
	bool fail_a_group_store();
	bool across_fork();
	bool refused_in_failed_group(bool failed, const char *what);
	bool check_from_another_handle();
	bool check_error_indicator();
	bool refused_write(int status, const char *what);

	std::string pick_key(Choices &choices, bool use_walk_key);
	bool fail(const std::string &why);
	void note(const std::string &what);

	std::string file_;
	ModelFaults faults_;
	DbmHandle db_;
	bool read_only_ = false;
	Records model_;
	Records committed_;  // what another handle sees while a group is open
	bool in_group_ = false;
	bool group_failed_ = false;  // a call of the open group failed: the group is undone
	bool walking_ = false;
	std::string cursor_;
	datum walk_key_{};  // the key the last walk step returned, as it returned it
	bool walk_key_valid_ = false;
	bool error_set_ = false;  // what dbm_error must say
	uint64_t operations_ = 0;
	uint64_t failed_groups_ = 0;  // groups in which a store met the file size limit
	uint64_t forks_ = 0;
	std::deque<std::string> recent_;
	std::string problem_;
};
