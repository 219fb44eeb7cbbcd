// SPDX-License-Identifier: MIT
#include "run_dbmtool.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>
#include <tuple>
#include <utility>
#include <fcntl.h>
#include <grp.h>
#include <pty.h>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs dbmtool in a forked child with its standard streams redirected, and gathers its exit status
// and what it wrote. run_dbmtool does so in one call: it prepares the streams, forks, interrupts
// the child or drains its terminal if asked, waits, then reads the output back. RunningDbmtool
// spreads the same path over its constructor, write, signal and finish, so that a test can act
// while the child runs. Both collect output in memory files, which do not block a writer as a full
// pipe does, so they can be read after the exit.
constexpr uid_t nobody = 65534;

// A file descriptor closed at the end of its scope.
class Fd {
public:
	explicit Fd(int fd = -1) : fd_(fd) {}
	Fd(Fd &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
	// Swapping hands the old descriptor to other; when other is a temporary, as in slave = Fd(),
	// it is closed at the end of that statement.
	Fd &operator=(Fd &&other) noexcept
	{
		std::swap(fd_, other.fd_);
		return *this;
	}
	~Fd()
	{
		if (fd_ >= 0)
			close(fd_);
	}
	int get() const { return fd_; }
	int release() { return std::exchange(fd_, -1); }

private:
	int fd_;
};

Fd memory_file(const std::string &contents)
{
	Fd fd(memfd_create("dbmtool-test", MFD_CLOEXEC));
	if (fd.get() < 0)
		throw std::runtime_error("memfd_create failed");
	// The child shares this descriptor's offset, so without the seek back to 0 it would start at
	// the end and read nothing.
	if (write(fd.get(), contents.data(), contents.size()) != static_cast<ssize_t>(contents.size()) ||
		lseek(fd.get(), 0, SEEK_SET) != 0)
		throw std::runtime_error("writing a memory file failed");
	return fd;
}

std::string contents_of(int fd)
{
	std::string bytes;
	char chunk[65536];
	off_t offset = 0;
	ssize_t got;
	// pread takes its own offset, because the child's writes have left the shared one at the end
	// of what it wrote.
	while ((got = pread(fd, chunk, sizeof chunk, offset)) > 0) {
		bytes.append(chunk, static_cast<size_t>(got));
		offset += got;
	}
	return bytes;
}

// Reads the terminal's side until every writer has closed it.
std::string drain(int master)
{
	std::string bytes;
	char chunk[4096];
	for (;;) {
		ssize_t got = read(master, chunk, sizeof chunk);
		// On Linux a master whose slave side is closed everywhere fails with EIO rather than
		// returning 0, so an error other than EINTR ends the output too.
		if (got > 0)
			bytes.append(chunk, static_cast<size_t>(got));
		else if (got < 0 && errno == EINTR)
			continue;
		else
			return bytes;
	}
}

// Runs in the child and leaves by _exit on failure, so that buffers and exit handlers copied from
// the test process are not run a second time.
[[noreturn]] void exec_child(const std::vector<std::string> &args, const Launch &launch, int in, int out, int err)
{
	if (dup2(in, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0)
		_exit(status_not_started);
	// Nothing else of what the test was started with: the descriptors
	// dbmtool holds are its own.
	close_range(STDERR_FILENO + 1, ~0U, 0);
	// As a shell starts it, whatever the test ignores.
	if (signal(SIGPIPE, SIG_DFL) == SIG_ERR)
		_exit(status_not_started);
	// The order matters: once setuid has given up root, changing the groups would be refused.
	if (launch.as_nobody && geteuid() == 0 &&
		(setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0))
		_exit(status_not_started);
	if (launch.file_size_limit != 0) {
		struct rlimit limit = {launch.file_size_limit, launch.file_size_limit};
		// With SIGXFSZ ignored, which lasts across execv, a write past the limit returns an error
		// instead of killing dbmtool.
		if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &limit) != 0)
			_exit(status_not_started);
	}
	std::vector<char *> argv;
	argv.push_back(const_cast<char *>(DBMTOOL_PATH));
	for (const std::string &arg : args)
		argv.push_back(const_cast<char *>(arg.c_str()));
	argv.push_back(nullptr);
	execv(DBMTOOL_PATH, argv.data());
	_exit(status_not_started);
}

// A pipe that holds bytes and whose writing end stays open, so that a
// reader that has read them waits for more.
std::pair<Fd, Fd> open_pipe_holding(const std::string &bytes)
{
	int ends[2];
	if (pipe2(ends, O_CLOEXEC) != 0)
		throw std::runtime_error("pipe failed");
	Fd read_end(ends[0]), write_end(ends[1]);
	// Nothing reads the pipe yet, so a write beyond its capacity, 65536 bytes by default on Linux,
	// would block for good.
	if (bytes.size() > 65536 ||
		write(write_end.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
		throw std::runtime_error("the input does not fit the pipe");
	return {std::move(read_end), std::move(write_end)};
}

bool holds_a_file(const std::string &directory)
{
	std::error_code ignored;
	return !std::filesystem::is_empty(directory, ignored);
}

// Sends SIGINT once directory holds a file, waiting for it at most a few
// seconds.
void interrupt_when_written(pid_t pid, const std::string &directory)
{
	using Clock = std::chrono::steady_clock;
	Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
	while (!holds_a_file(directory) && Clock::now() < deadline)
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	// Sent at the deadline too, so a child that writes no file is still interrupted.
	kill(pid, SIGINT);
}

int wait_for(pid_t pid)
{
	int status;
	while (waitpid(pid, &status, 0) < 0)
		if (errno != EINTR)
			throw std::runtime_error("waitpid failed");
	// An exit with 3 gives 3; death by SIGINT, signal 2, gives 130.
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

Outcome run_dbmtool(const std::vector<std::string> &args, const Launch &launch)
{
	Fd in, input_writer;
	if (launch.interrupt_when_written.empty())
		in = memory_file(launch.input);
	else
		std::tie(in, input_writer) = open_pipe_holding(launch.input);
	Fd out = memory_file(""), err = memory_file("");
	Fd master, slave;
	if (launch.terminal != Terminal::none) {
		int master_fd, slave_fd;
		if (openpty(&master_fd, &slave_fd, nullptr, nullptr, nullptr) != 0)
			throw std::runtime_error("openpty failed");
		master = Fd(master_fd);
		slave = Fd(slave_fd);
		fcntl(master_fd, F_SETFD, FD_CLOEXEC);
		fcntl(slave_fd, F_SETFD, FD_CLOEXEC);
	}
	if (!launch.output_path.empty()) {
		// Without O_CREAT: the caller must name something that exists.
		out = Fd(open(launch.output_path.c_str(), O_WRONLY | O_CLOEXEC));
		if (out.get() < 0)
			throw std::runtime_error("cannot open " + launch.output_path);
	}
	int child_out = launch.terminal == Terminal::standard_output ? slave.get() : out.get();
	int child_err = launch.terminal == Terminal::standard_error ? slave.get() : err.get();

	pid_t pid = fork();
	if (pid < 0)
		throw std::runtime_error("fork failed");
	if (pid == 0)
		exec_child(args, launch, in.get(), child_out, child_err);

	Outcome outcome;
	if (!launch.interrupt_when_written.empty()) {
		interrupt_when_written(pid, launch.interrupt_when_written);
		// The writing end is closed only after the signal, so that dbmtool cannot meet the end of
		// its input first.
		input_writer = Fd();
	}
	if (launch.terminal != Terminal::none) {
		// While the parent held its own slave, drain would never see the end. Draining comes
		// before the wait because a child blocked on a full terminal would not exit.
		slave = Fd();
		outcome.terminal = drain(master.get());
	}
	outcome.status = wait_for(pid);
	if (launch.output_path.empty())
		outcome.out = contents_of(out.get());
	outcome.err = contents_of(err.get());
	return outcome;
}

RunningDbmtool::RunningDbmtool(const std::vector<std::string> &args)
{
	// A write to a dbmtool that has exited fails rather than ends the test.
	std::signal(SIGPIPE, SIG_IGN);
	int ends[2];
	if (pipe2(ends, O_CLOEXEC) != 0)
		throw std::runtime_error("pipe failed");
	Fd read_end(ends[0]), write_end(ends[1]);
	Fd out = memory_file(""), err = memory_file("");
	pid_t pid = fork();
	if (pid < 0)
		throw std::runtime_error("fork failed");
	if (pid == 0)
		exec_child(args, Launch(), read_end.get(), out.get(), err.get());
	pid_ = pid;
	// Ownership passes from the scoped descriptors to the members only now, when nothing further
	// can throw. The reading end closes with the scope.
	input_ = std::exchange(write_end, Fd()).release();
	out_ = out.release();
	err_ = err.release();
}

RunningDbmtool::~RunningDbmtool()
{
	// finish() leaves -1 here, so a child already waited for is not signalled.
	if (pid_ > 0) {
		kill(pid_, SIGKILL);
		wait_for(pid_);
	}
	for (int fd : {input_, out_, err_})
		if (fd >= 0)
			close(fd);
}

void RunningDbmtool::write(const std::string &bytes)
{
	if (::write(input_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
		throw std::runtime_error("writing to dbmtool failed");
}

void RunningDbmtool::end_input()
{
	// Setting input_ to -1 lets finish() call this again after a test has done so.
	if (input_ >= 0)
		close(std::exchange(input_, -1));
}

void RunningDbmtool::signal(int sig)
{
	// Only for use before finish(): kill takes a pid of -1 to mean every process it may signal.
	kill(pid_, sig);
}

Outcome RunningDbmtool::finish()
{
	// A dbmtool still reading its input would otherwise wait for more, and the wait below would
	// not return.
	end_input();
	Outcome outcome;
	outcome.status = wait_for(std::exchange(pid_, -1));
	outcome.out = contents_of(out_);
	outcome.err = contents_of(err_);
	return outcome;
}
