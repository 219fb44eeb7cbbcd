// SPDX-License-Identifier: MIT
// A child process that holds a write transaction open on a database, so
// that other writers find it locked, until it is released.
#pragma once

#include "dbm_handle.h"

#include <ndbm/db.h>
#include <ndbm.h>

#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

class TransactionHolder {
public:
	// Returns once the child has stored ("holder", "1") inside the
	// transaction.
	explicit TransactionHolder(const std::string &file)
	{
		if (pipe(locked_) != 0 || pipe(release_) != 0)
			throw std::runtime_error("pipe failed");
		pid_ = fork();
		if (pid_ == 0)
			_exit(hold(file));
		char byte = 0;
		if (pid_ < 0 || read(locked_[0], &byte, 1) != 1)
			throw std::runtime_error("the transaction holder did not start");
	}
	~TransactionHolder()
	{
		release();
		for (int fd : {locked_[0], locked_[1], release_[0], release_[1]})
			close(fd);
	}
	TransactionHolder(const TransactionHolder &) = delete;
	TransactionHolder &operator=(const TransactionHolder &) = delete;

	// Commits the transaction and waits for the child; true when it
	// committed.
	bool release()
	{
		if (pid_ <= 0)
			return false;
		int status = 0;
		bool told = write(release_[1], "r", 1) == 1;
		bool ended = waitpid(pid_, &status, 0) == pid_;
		pid_ = -1;
		return told && ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
	}

private:
	int hold(const std::string &file)
	{
		DbmHandle db(dbm_open(file.c_str(), O_RDWR, 0));
		char byte = 0;
		if (!db || db_begin(db.get()) != 0 ||
			dbm_store(db.get(), as_datum("holder"), as_datum("1"), DBM_REPLACE) != 0 ||
			write(locked_[1], "l", 1) != 1 || read(release_[0], &byte, 1) != 1 || db_commit(db.get()) != 0)
			return 1;
		return 0;
	}

	int locked_[2], release_[2];
	pid_t pid_ = -1;
};
