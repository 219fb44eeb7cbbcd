// SPDX-License-Identifier: MIT
#include "store_stream.h"

#include "../support/dbm_handle.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Between two stores of a writer, so that the records to check stay few.
constexpr std::chrono::milliseconds pace{8};

// Whole milliseconds, rounded toward zero; the steady clock keeps a change of the system time out
// of every wait measured here.
long ms_between(Clock::time_point a, Clock::time_point b)
{
	return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// The child's body: stores until its time is up, logging each outcome as
// a line "a KEY" (acknowledged), "f KEY ERRNO" (failed) or "w KEY" (a wrong
// status: the key is this writer's alone, so it cannot be present), and
// at the end "g MS", its longest wait.
int write_stream(
	const std::string &name, const std::string &log_path, int id, std::chrono::milliseconds duration, long most)
{
	FILE *log = std::fopen(log_path.c_str(), "w");
	if (log == nullptr)
		return 2;
	// Unbuffered, so that a writer killed with SIGKILL still leaves every line it had written for
	// finish() to read.
	std::setvbuf(log, nullptr, _IONBF, 0);
	// last_ack begins at the start, so the time to open the database and get the first
	// acknowledgement counts as a wait too.
	Clock::time_point start = Clock::now(), last_ack = start;
	DbmHandle db(dbm_open(name.c_str(), O_RDWR, 0));
	if (db == nullptr) {
		std::fprintf(log, "o %d\n", errno);
		return 3;
	}
	long longest = 0;
	for (long n = 0; n < most && Clock::now() - start < duration; n++) {
		std::this_thread::sleep_for(pace);
		std::string key = "w" + std::to_string(id) + "-" + std::to_string(n);
		std::string data = stream_data(key);
		int status = dbm_store(db.get(), as_datum(key), as_datum(data), DBM_INSERT);
		// Kept at once, before a later library call can change errno.
		int err = errno;
		Clock::time_point now = Clock::now();
		if (status == 0) {
			// Only an acknowledgement ends a wait, so failures between two lengthen it:
			// acknowledged at 100 ms, failed at 500 and acknowledged at 900 gives 800 ms.
			longest = std::max(longest, ms_between(last_ack, now));
			last_ack = now;
			std::fprintf(log, "a %s\n", key.c_str());
		} else if (status == 1) {
			std::fprintf(log, "w %s\n", key.c_str());
		} else {
			std::fprintf(log, "f %s %d\n", key.c_str(), err);
		}
	}
	std::fprintf(log, "g %ld\n", longest);
	std::fclose(log);
	return 0;
}

}  // namespace

std::string stream_data(const std::string &key)
{
	std::string data;
	// Repeats the key until 200 bytes are reached: "w0-12;" is 6 bytes, so 34 repeats give 204.
	while (data.size() < 200)
		data += key + ";";
	return data;
}

long etcd_deadline_ms()
{
	const char *value = std::getenv("NDBM_ETCD_DEADLINE_MS");
	return value != nullptr && *value != '\0' ? std::strtol(value, nullptr, 10) : 15000;
}

StoreStream::StoreStream(
	const std::string &name, const std::string &dir, int writers, std::chrono::milliseconds duration, long most)
    : dir_(dir), duration_(duration)
{
	for (int id = 0; id < writers; id++) {
		std::string log = dir + "/writer" + std::to_string(id) + ".log";
		pid_t pid = fork();
		// The child leaves by _exit, so it runs none of the exit handlers and static destructors
		// it inherited from the test program.
		if (pid == 0)
			_exit(write_stream(name, log, id, duration, most));
		if (pid > 0)
			pids_.push_back(pid);
	}
}

StoreStream::~StoreStream()
{
	// After finish() the list is empty and nothing is killed; without it, the writers still
	// running end here and are reaped.
	for (pid_t pid : pids_) {
		::kill(pid, SIGKILL);
		waitpid(pid, nullptr, 0);
	}
}

std::string StoreStream::finish()
{
	std::string problem;
	// A writer's last call may start just before its time is up.
	Clock::time_point give_up = Clock::now() + duration_ + std::chrono::milliseconds(2 * etcd_deadline_ms() + 5000);
	// All writers share the one give_up time: a duration of 10 s and the default deadline of 15000
	// ms put it 45 s after the call.
	for (size_t i = 0; i < pids_.size(); i++) {
		int status = 0;
		while (waitpid(pids_[i], &status, WNOHANG) == 0) {
			if (Clock::now() > give_up) {
				::kill(pids_[i], SIGKILL);
				waitpid(pids_[i], &status, 0);
				problem += "writer " + std::to_string(i) + " hung; ";
				break;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		}
		// A writer ended by a signal has no exit status and adds nothing here. Status 2 means it
		// had no log, 3 that it could not open the database.
		if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
			problem +=
				"writer " + std::to_string(i) + " exited " + std::to_string(WEXITSTATUS(status)) + "; ";
		std::ifstream log(dir_ + "/writer" + std::to_string(i) + ".log");
		std::string kind, key;
		while (log >> kind) {
			if (kind == "g") {
				long ms = 0;
				log >> ms;
				longest_wait_ms_ = std::max(longest_wait_ms_, ms);
				continue;
			}
			if (kind == "o") {
				int err = 0;
				log >> err;
				problem +=
					"writer " + std::to_string(i) + " could not open: " + std::strerror(err) + "; ";
				continue;
			}
			log >> key;
			if (kind == "a") {
				acknowledged_.insert(key);
			} else if (kind == "w") {
				problem += "an insert of " + key + " reported the key present; ";
			} else {
				int err = 0;
				log >> err;
				// The key is kept whatever the errno, as the store may still have been carried
				// out; a timeout alone is no problem to report.
				failed_.insert(key);
				if (err != ETIMEDOUT)
					problem += "a store of " + key + " failed with " + std::strerror(err) + "; ";
			}
		}
	}
	// These children are reaped, and the system may give their pids to other processes, which the
	// destructor must not kill.
	pids_.clear();
	return problem;
}

std::string check_stream_records(const std::string &name, const StoreStream &stream)
{
	DbmHandle db(dbm_open(name.c_str(), O_RDONLY, 0));
	if (db == nullptr)
		return std::string("dbm_open failed: ") + std::strerror(errno);
	std::string problem;
	std::set<std::string> seen;
	for (datum k = dbm_firstkey(db.get()); k.dptr != nullptr; k = dbm_nextkey(db.get())) {
		std::string key = as_string(k);
		seen.insert(key);
		// A failed key may rightly be present, but if it is, its data must be whole.
		bool ours = stream.acknowledged().count(key) || stream.failed().count(key);
		if (!ours)
			problem += key + " was stored by nobody; ";
		else if (as_string(dbm_fetch(db.get(), k)) != stream_data(key))
			problem += key + " is not whole; ";
	}
	// A null key ends the walk both at the last record and on an error; only dbm_error tells them
	// apart.
	if (dbm_error(db.get()))
		problem += std::string("the walk failed: ") + std::strerror(errno) + "; ";
	for (const std::string &key : stream.acknowledged())
		if (!seen.count(key))
			problem += "acknowledged " + key + " is missing; ";
	return problem;
}
