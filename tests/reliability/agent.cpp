// SPDX-License-Identifier: MIT
// The agent's process: it reads a command a line, makes the call on its
// handle and writes the answer a line.  Keys and data hold neither spaces
// nor '='.
#include "agent.h"

#include "../test_support.h"

#include <ndbm/db.h>
#include <ndbm.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Holds both ends of a line protocol between a test and a forked process with one database handle.
// The Agent constructor forks; the child enters serve, which sends the outcome of dbm_open as its
// first line and then runs each command through answer, one reply line per command. In the parent,
// ask writes a command and blocks until the reply's newline, which keeps the two sides in step.
std::string errno_name(int err)
{
	switch (err) {
	case ESTALE:
		return "ESTALE";
	case EACCES:
		return "EACCES";
	case EAGAIN:
		return "EAGAIN";
	case EIO:
		return "EIO";
	case ENOENT:
		return "ENOENT";
	case EEXIST:
		return "EEXIST";
	default:
		return std::to_string(err);
	}
}

// A missing record and a failed fetch both give an empty string; steps tells them apart by asking
// dbm_error afterwards.
std::string record_of(DBM *db, datum key)
{
	datum data = dbm_fetch(db, key);
	if (data.dptr == nullptr)
		return "";
	return as_string(key) + "=" + as_string(data) + " ";
}

// Up to steps steps of the walk db stands in, from its start when first:
// the records, or an error answer.
std::string steps(DBM *db, int steps, bool first)
{
	std::string records;
	errno = 0;
	for (int i = 0; i < steps; i++) {
		// Only the first pass of a new walk rewinds. Otherwise the position kept in db is
		// continued, which is how "rest" picks up where "begin" stopped.
		datum key = first && i == 0 ? dbm_firstkey(db) : dbm_nextkey(db);
		if (key.dptr == nullptr)
			return dbm_error(db) ? error_answer(errno) : records;
		records += record_of(db, key);
		if (dbm_error(db))
			return error_answer(errno);
	}
	return records;
}

// db is a reference so that "close" can null it, which ends serve's loop and keeps serve from
// closing the handle twice.
std::string answer(DBM *&db, const std::string &command)
{
	if (command == "walk")
		return steps(db, 1 << 30, true);
	if (command.starts_with("begin "))
		return steps(db, std::stoi(command.substr(6)), true);
	if (command == "rest")
		return steps(db, 1 << 30, false);
	if (command.starts_with("store ")) {
		// 6 is the length of "store ". In "store k1 v1" the next space is at 8, so the key is the
		// 2 characters from 6 and the data starts at 9.
		size_t space = command.find(' ', 6);
		std::string key = command.substr(6, space - 6), data = command.substr(space + 1);
		return dbm_store(db, as_datum(key), as_datum(data), DBM_REPLACE) == 0 ? "ok" : error_answer(errno);
	}
	if (command == "close") {
		int status = db_close(db);
		db = nullptr;
		return status == 0 ? "ok" : error_answer(errno);
	}
	return "unknown command";
}

[[noreturn]] void serve(const std::string &name, int flags, int in, int out)
{
	FILE *commands = fdopen(in, "r"), *answers = fdopen(out, "w");
	DBM *db = dbm_open(name.c_str(), flags, 0644);
	std::fprintf(answers, "%s\n", db != nullptr ? "ok" : error_answer(errno).c_str());
	// A stream on a pipe is fully buffered, so without the flush the parent would wait for a line
	// still held here.
	std::fflush(answers);
	char line[4096];
	while (db != nullptr && std::fgets(line, sizeof line, commands) != nullptr) {
		std::string command(line, std::strcspn(line, "\n"));
		std::fprintf(answers, "%s\n", answer(db, command).c_str());
		std::fflush(answers);
	}
	if (db != nullptr)
		dbm_close(db);
	// _exit skips the exit handlers and stdio buffers inherited from the test program.
	_exit(0);
}

}  // namespace

std::string error_answer(int err)
{
	return "error " + errno_name(err);
}

Agent::Agent(const std::string &name, int flags, unsigned seconds)
{
	int down[2], up[2];
	if (pipe(down) != 0 || pipe(up) != 0)
		return;
	pid_ = fork();
	// The child must drop its copy of down[1], or it would never see end of file when the parent
	// closes its end.
	if (pid_ == 0) {
		alarm(seconds);
		::close(down[1]);
		::close(up[0]);
		serve(name, flags, down[0], up[1]);
	}
	::close(down[0]);
	::close(up[1]);
	to_ = fdopen(down[1], "w");
	from_ = fdopen(up[0], "r");
	char line[64];
	opened_ = pid_ > 0 && std::fgets(line, sizeof line, from_) != nullptr && std::string(line) == "ok\n";
}

Agent::~Agent()
{
	// Closing the command pipe before waitpid ends the child's read loop; in the other order the
	// wait would last until the alarm.
	if (to_ != nullptr)
		std::fclose(to_);
	if (from_ != nullptr)
		std::fclose(from_);
	if (pid_ > 0)
		waitpid(pid_, nullptr, 0);
}

std::string Agent::ask(const std::string &command)
{
	if (to_ == nullptr || std::fprintf(to_, "%s\n", command.c_str()) < 0 || std::fflush(to_) != 0)
		return "the agent is gone";
	std::string answer;
	char buffer[4096];
	// A reply longer than the buffer arrives in pieces, and only the newline ends it.
	while (std::fgets(buffer, sizeof buffer, from_) != nullptr) {
		answer += buffer;
		if (answer.back() == '\n') {
			answer.pop_back();
			return answer;
		}
	}
	return "the agent is gone";
}
