// SPDX-License-Identifier: MIT
// Runs dbmtool as a child process, as a shell would.
#pragma once

#include <string>
#include <vector>

#include <sys/resource.h>

enum class Terminal {
	none,
	standard_output,  // standard output is a terminal
	standard_error,   // standard error is a terminal
};

struct Launch {
	std::string input;  // standard input, a regular file
	Terminal terminal = Terminal::none;
	bool as_nobody = false;   // when run by root: as user and group 65534
	std::string output_path;  // standard output goes to this file, if named
	// When named: standard input is a pipe that holds input and stays
	// open, and dbmtool gets SIGINT once this directory holds a file.
	std::string interrupt_when_written;
	// When not 0: dbmtool may write files up to this many bytes
	// (RLIMIT_FSIZE), and a longer write fails with EFBIG.
	rlim_t file_size_limit = 0;

	Launch &reading(std::string bytes)
	{
		input = std::move(bytes);
		return *this;
	}
	Launch &with_terminal(Terminal which)
	{
		terminal = which;
		return *this;
	}
	Launch &as_user_nobody()
	{
		as_nobody = true;
		return *this;
	}
	Launch &writing_to(std::string path)
	{
		output_path = std::move(path);
		return *this;
	}
	Launch &interrupted_when_written(std::string directory)
	{
		interrupt_when_written = std::move(directory);
		return *this;
	}
	Launch &writing_at_most(rlim_t bytes)
	{
		file_size_limit = bytes;
		return *this;
	}
};

struct Outcome {
	int status = -1;  // exit status, or 128 + signal
	std::string out;  // standard output, unless it was the terminal
	std::string err;  // standard error, unless it was the terminal
	std::string terminal;
};

// The status of a child that could not be started as asked.
constexpr int status_not_started = 127;

Outcome run_dbmtool(const std::vector<std::string> &args, const Launch &launch = {});

// dbmtool running beside the test, its standard input a pipe the test
// writes to, until finish().
class RunningDbmtool {
public:
	explicit RunningDbmtool(const std::vector<std::string> &args);
	~RunningDbmtool();  // kills it when it still runs
	RunningDbmtool(const RunningDbmtool &) = delete;
	RunningDbmtool &operator=(const RunningDbmtool &) = delete;

	void write(const std::string &bytes);
	void end_input();
	void signal(int sig);
	// Ends the input and waits for dbmtool to exit.
	Outcome finish();
	int pid() const { return pid_; }

private:
	int pid_;
	int input_, out_, err_;
};
