// SPDX-License-Identifier: MIT
// Storage that fails under a database: the file size limit reached, a
// full disk.  Calls fail cleanly, none crashes or hangs, and nothing
// stored before the fault is lost.
#include "bounded_child.h"
#include "database_contents.h"
#include "storage_fault.h"

#include "../test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

const std::string figures_prefix = "figures: ";

off_t size_of(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// Runs the story in a child, where a fault can be set up without harm to
// the test program; prints the child's figures and returns its problem.
std::string storage_fault_in_child(
	const char *what, const std::string &file, const std::function<std::string(StorageFault &)> &set_up)
{
	std::string report = in_bounded_child(
		[&] {
			StorageFault fault;
			if (std::string refused = set_up(fault); !refused.empty())
				return refused;
			StorageFaultFigures figures;
			std::string problem = run_storage_fault(file, fault, figures);
			if (!problem.empty())
				return problem;
			return figures_prefix + std::to_string(figures.stored_before) + " " +
				std::to_string(figures.calls_failed);
		},
		120);
	if (report.compare(0, figures_prefix.size(), figures_prefix) != 0)
		return report;
	std::istringstream figures(report.substr(figures_prefix.size()));
	unsigned long stored = 0, failed = 0;
	figures >> stored >> failed;
	std::cout << "[ figures  ] " << what << ": " << stored << " records acknowledged before the fault, " << failed
		  << " calls failed cleanly, none lost\n";
	return "";
}

// The file size limit: writes past it fail with EFBIG.
std::string limit_file_size(StorageFault &fault, const std::string &file)
{
	signal(SIGXFSZ, SIG_IGN);
	rlimit original{};
	if (getrlimit(RLIMIT_FSIZE, &original) != 0)
		return std::string("getrlimit failed");
	fault.errnos = {EFBIG};
	fault.arm = [file, original] {
		off_t largest = std::max(size_of(file + ".db"), size_of(file + ".db-wal"));
		rlimit limited = original;
		limited.rlim_cur = static_cast<rlim_t>(largest + (256 << 10));
		return setrlimit(RLIMIT_FSIZE, &limited) == 0 ? "" : std::string("setrlimit failed");
	};
	fault.relieve = [original] {
		return setrlimit(RLIMIT_FSIZE, &original) == 0 ? "" : std::string("setrlimit failed");
	};
	return std::string();
}

// A small file system of its own, mounted in a mount namespace of the
// child's own, so that nothing outlives the child.
std::string mount_small_tmpfs(const std::string &where)
{
	if (unshare(CLONE_NEWNS) != 0)
		return skipped_prefix + "no mount namespace: " + std::strerror(errno);
	if (mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0)
		return skipped_prefix + "mounts cannot be made private: " + std::strerror(errno);
	if (mount("tmpfs", where.c_str(), "tmpfs", 0, "size=2m") != 0)
		return skipped_prefix + "tmpfs cannot be mounted: " + std::strerror(errno);
	return "";
}

// A full disk: a 2 MB file system of which ballast takes 384 KB, freed to
// give room again.
std::string fill_the_disk(StorageFault &fault, const std::string &dir, const std::string &ballast)
{
	if (std::string refused = mount_small_tmpfs(dir); !refused.empty())
		return refused;
	std::ofstream(ballast, std::ios::binary) << std::string(384 << 10, 'b');
	fault.errnos = {ENOSPC};
	fault.arm = [] { return std::string(); };
	fault.relieve = [ballast] {
		return unlink(ballast.c_str()) == 0 ? "" : std::string("the ballast cannot be removed");
	};
	return std::string();
}

TEST(ReliabilityFaults, TheFileSizeLimitFailsStoresCleanlyAndLosesNothing)
{
	TempDir dir;
	std::string file = dir / "db";
	EXPECT_EQ(storage_fault_in_child(
			  "file size limit", file, [&](StorageFault &fault) { return limit_file_size(fault, file); }),
		"");
}

TEST(ReliabilityFaults, AFullDiskFailsStoresCleanlyAndLosesNothing)
{
	TempDir dir;
	std::string file = dir / "db", ballast = dir / "ballast";
	std::string problem = storage_fault_in_child(
		"full disk", file, [&](StorageFault &fault) { return fill_the_disk(fault, dir.path(), ballast); });
	if (problem.compare(0, skipped_prefix.size(), skipped_prefix) == 0)
		GTEST_SKIP() << problem;
	EXPECT_EQ(problem, "");
}

// A group in which a store meets the fault: every later call of the
// group fails, its commit fails, and nothing of it is seen, by another
// handle meanwhile or after the writer is killed.
TEST(ReliabilityFaults, AGroupInWhichACallFailsLeavesNothing)
{
	for (bool full_disk : {false, true}) {
		SCOPED_TRACE(full_disk ? "full disk" : "file size limit");
		TempDir dir;
		std::string file = dir / "db", ballast = dir / "ballast";
		std::string problem = in_bounded_child(
			[&] {
				StorageFault fault;
				std::string refused = full_disk ? fill_the_disk(fault, dir.path(), ballast)
								: limit_file_size(fault, file);
				return refused.empty() ? run_failed_group(file, fault) : refused;
			},
			60);
		if (problem.compare(0, skipped_prefix.size(), skipped_prefix) != 0) {
			EXPECT_EQ(problem, "");
		}
	}
}

}  // namespace
