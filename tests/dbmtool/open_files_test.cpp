// SPDX-License-Identifier: MIT
// Every descriptor dbmtool holds while it works, its own and the
// library's, is closed across exec: a load reading a FIFO and a dump
// writing one, stopped by the FIFO in the middle of their work.
#include "records.h"
#include "run_dbmtool.h"
#include "../support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// What process pid has open past its first three descriptors: each
// one's target, and whether it is closed across exec.
std::map<std::string, bool> open_files_of(int pid)
{
	std::map<std::string, bool> files;
	std::string proc = "/proc/" + std::to_string(pid);
	std::error_code ignored;
	for (const auto &entry : std::filesystem::directory_iterator(proc + "/fd", ignored)) {
		std::string fd = entry.path().filename().string();
		if (std::stoi(fd) <= 2)
			continue;
		std::ifstream info(proc + "/fdinfo/" + fd);
		std::string field, flags;
		while (info >> field && field != "flags:")
			;
		if (!(info >> flags))
			continue;  // closed meanwhile
		std::string target = std::filesystem::read_symlink(entry.path(), ignored).string();
		files[target] = (std::stol(flags, nullptr, 8) & O_CLOEXEC) != 0;
	}
	return files;
}

// Waits, ten seconds at most, until process pid has open a file whose
// path ends as the name does.
void wait_until_open(int pid, const std::string &name)
{
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	while (std::chrono::steady_clock::now() < deadline) {
		for (const auto &[target, closed] : open_files_of(pid))
			if (target.ends_with(name))
				return;
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	FAIL() << "dbmtool never opened " << name;
}

// The writing end of the FIFO at path, once a reader has opened it, ten
// seconds at most; -1 when none did.
int open_once_read(const std::string &path)
{
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	for (;;) {
		int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
		if (fd >= 0) {
			fcntl(fd, F_SETFL, 0);
			return fd;
		}
		if (errno != ENXIO || std::chrono::steady_clock::now() > deadline)
			return -1;
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
}

void expect_all_closed_on_exec(int pid)
{
	std::map<std::string, bool> files = open_files_of(pid);
	EXPECT_FALSE(files.empty());
	for (const auto &[target, closed] : files)
		EXPECT_TRUE(closed) << target << " is inherited across exec";
}

class OpenFiles : public testing::Test {
protected:
	TempDir dir;
	std::string file = dir / "db";
	std::string fifo = dir / "fifo";

	void SetUp() override { ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0); }
};

TEST_F(OpenFiles, ALoadReadingAFifoHoldsNothingAnExecInherits)
{
	make_database(file, {{"a", "1"}});
	RunningDbmtool load({file, "load", fifo});
	int input = open_once_read(fifo);
	ASSERT_GE(input, 0) << "dbmtool never opened the FIFO";
	ASSERT_EQ(write(input, "b\t2\n", 4), 4);
	wait_until_open(load.pid(), "/db.db-wal");
	expect_all_closed_on_exec(load.pid());
	close(input);
	EXPECT_EQ(load.finish().status, 0);
	EXPECT_EQ(read_database(file), (Records{{"a", "1"}, {"b", "2"}}));
}

// The dump fills the FIFO, which no one reads until the look.  The FIFO
// is opened after dbmtool is started, so that no copy of the test's end
// of it is in dbmtool's descriptors before its exec; dbmtool has written
// once it has opened the database and its output.
TEST_F(OpenFiles, ADumpWritingAFifoHoldsNothingAnExecInherits)
{
	Records records;
	for (int i = 0; i < 2000; i++)
		records["key" + std::to_string(i)] = std::string(100, 'd');
	make_database(file, records);
	RunningDbmtool dump({file, "dump", fifo});
	int output = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
	ASSERT_GE(output, 0);
	struct pollfd written = {output, POLLIN, 0};
	ASSERT_EQ(poll(&written, 1, 10000), 1) << "dbmtool wrote nothing to the FIFO in 10 s";
	expect_all_closed_on_exec(dump.pid());
	fcntl(output, F_SETFL, 0);
	char chunk[65536];
	while (read(output, chunk, sizeof chunk) > 0)
		;
	close(output);
	EXPECT_EQ(dump.finish().status, 0);
}

}  // namespace
