// SPDX-License-Identifier: MIT
// A directory or a FIFO where a database's log, index or journal goes.
#include "bounded_child.h"
#include "database_contents.h"
#include "records.h"

#include "../test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>

namespace {

struct Obstacle {
	const char *name;
	const char *suffix;  // after the database file's name
	bool fifo;           // else a directory
	int err;             // what dbm_open fails with
};

void PrintTo(const Obstacle &o, std::ostream *os)
{
	*os << o.name;
}

// Every open with the obstacle in place is refused, at once and with the
// one errno its kind gives, before SQLite opens the file in the way; once
// the obstacle is gone nothing is lost.
void check_obstacle(const Obstacle &obstacle)
{
	TempDir dir;
	std::string file = dir / "db";
	Records expected;
	{
		DbmHandle db = open_dbm(file);
		ASSERT_NE(db, nullptr);
		for (int i = 0; i < 50; i++) {
			std::string key = "r" + std::to_string(i),
				    data = tagged_bytes(static_cast<uint64_t>(i), 10 + i * 97);
			ASSERT_EQ(dbm_store(db.get(), as_datum(key), as_datum(data), DBM_INSERT), 0);
			expected[key] = data;
		}
	}
	// The closed database's log is empty and its index unused: the
	// obstacle takes the place of either.
	std::string in_the_way = file + ".db" + obstacle.suffix;
	std::filesystem::remove(in_the_way);
	ASSERT_EQ(obstacle.fifo ? mkfifo(in_the_way.c_str(), 0644) : mkdir(in_the_way.c_str(), 0755), 0);
	for (int flags : {O_RDONLY, O_RDWR, O_RDWR | O_TRUNC}) {
		SCOPED_TRACE("flags " + std::to_string(flags));
		EXPECT_EQ(in_bounded_child(
				  [&]() -> std::string {
					  errno = 0;
					  DbmHandle db = open_dbm(file, flags);
					  int err = errno;
					  if (db != nullptr)
						  return "opened";
					  return err == obstacle.err ? ""
								     : std::string("failed with ") + std::strerror(err);
				  },
				  10),
			"");
	}
	struct stat st;
	ASSERT_EQ(lstat(in_the_way.c_str(), &st), 0);
	EXPECT_EQ(obstacle.fifo ? S_ISFIFO(st.st_mode) : S_ISDIR(st.st_mode), true) << "the obstacle was touched";
	std::filesystem::remove(in_the_way);
	EXPECT_EQ(first_difference(read_all(file, O_RDWR).value_or(Records{}), expected), "");
}

class ReliabilityObstacle : public testing::TestWithParam<Obstacle> {};

TEST_P(ReliabilityObstacle, CallsFailCleanlyAndNothingIsLost)
{
	check_obstacle(GetParam());
}

const Obstacle obstacles[] = {
	{"log_is_a_directory", "-wal", false, EISDIR},
	{"log_is_a_fifo", "-wal", true, EINVAL},
	{"index_is_a_fifo", "-shm", true, EINVAL},
	{"journal_is_a_directory", "-journal", false, EISDIR},
	{"index_is_a_directory", "-shm", false, EISDIR},
	{"journal_is_a_fifo", "-journal", true, EINVAL},
};

INSTANTIATE_TEST_SUITE_P(Cases, ReliabilityObstacle, testing::ValuesIn(obstacles),
	[](const testing::TestParamInfo<Obstacle> &info) { return std::string(info.param.name); });

}  // namespace
