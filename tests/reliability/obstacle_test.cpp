// A directory or a FIFO where a database's log, index or journal goes.
// Opens are refused or calls fail cleanly, none hangs, reads that work
// are right, and once the obstacle is gone nothing is lost.
#include "bounded_child.h"
#include "database_contents.h"
#include "records.h"

#include "../test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <sys/stat.h>

namespace {

struct Obstacle {
	const char *name;
	const char *suffix;  // after the database file's name
	bool fifo;           // else a directory
};

void PrintTo(const Obstacle &o, std::ostream *os)
{
	*os << o.name;
}

const std::set<int> obstacle_errnos = {EIO, EINVAL, EISDIR, ENXIO, EACCES};

std::string clean_failure(DBM *db, const char *what, int err)
{
	if (db != nullptr && dbm_error(db) == 0)
		return std::string(what) + " failed without setting dbm_error; ";
	if (obstacle_errnos.count(err) == 0)
		return std::string(what) + " failed with errno " + std::strerror(err) + "; ";
	return "";
}

// Uses the database through a handle opened with flags; returns what
// went wrong, and adds what it stored to expected.
std::string use_with_obstacle(const std::string &file, int flags, Records &expected)
{
	errno = 0;
	DbmHandle db = open_dbm(file, flags);
	if (db == nullptr)
		return clean_failure(nullptr, "dbm_open", errno);
	std::string problems;
	errno = 0;
	std::optional<Records> found = read_all(db.get());
	if (!found)
		problems += clean_failure(db.get(), "reading", errno);
	else if (*found != expected)
		problems += "the records read differ: " + first_difference(*found, expected) + "; ";
	dbm_clearerr(db.get());
	if ((flags & O_ACCMODE) == O_RDONLY)
		return problems;
	for (int i = 0; i < 40; i++) {
		std::string key = "new" + std::to_string(i), data = tagged_bytes(static_cast<uint64_t>(i), 3000);
		errno = 0;
		if (dbm_store(db.get(), as_datum(key), as_datum(data), DBM_REPLACE) == 0) {
			expected[key] = data;
		} else {
			problems += clean_failure(db.get(), "dbm_store", errno);
			break;
		}
	}
	return problems;
}

void check_obstacle(const Obstacle &obstacle)
{
	TempDir dir;
	std::string file = dir / "db";
	Records expected;
	{
		DbmHandle db = open_dbm(file);
		ASSERT_NE(db, nullptr);
		for (int i = 0; i < 50; i++) {
			std::string key = "r" + std::to_string(i), data = tagged_bytes(static_cast<uint64_t>(i), 10 + i * 97);
			ASSERT_EQ(dbm_store(db.get(), as_datum(key), as_datum(data), DBM_INSERT), 0);
			expected[key] = data;
		}
	}
	// The closed database's log is empty and its index unused: the
	// obstacle takes the place of either.
	std::string in_the_way = file + ".db" + obstacle.suffix;
	std::filesystem::remove(in_the_way);
	ASSERT_EQ(obstacle.fifo ? mkfifo(in_the_way.c_str(), 0644) : mkdir(in_the_way.c_str(), 0755), 0);
	for (int flags : {O_RDONLY, O_RDWR}) {
		SCOPED_TRACE(flags == O_RDONLY ? "read-only" : "read-write");
		std::string stored = dir / "stored";
		EXPECT_EQ(in_bounded_child([&] {
			Records mine = expected;
			std::string problems = use_with_obstacle(file, flags, mine);
			if (problems.empty()) {
				DbmHandle keep = open_dbm(stored, O_RDWR | O_CREAT);
				for (const auto &[key, data] : mine)
					dbm_store(keep.get(), as_datum(key), as_datum(data), DBM_REPLACE);
			}
			return problems;
		}, 10), "");
		if (std::optional<Records> kept = read_all(stored, O_RDONLY))
			expected = *kept;
	}
	std::filesystem::remove(in_the_way);
	EXPECT_EQ(first_difference(read_all(file, O_RDWR).value_or(Records{}), expected), "");
}

class ReliabilityObstacle : public testing::TestWithParam<Obstacle> {};

TEST_P(ReliabilityObstacle, CallsFailCleanlyAndNothingIsLost)
{
	check_obstacle(GetParam());
}

const Obstacle obstacles[] = {
	{"log_is_a_directory", "-wal", false},
	{"log_is_a_fifo", "-wal", true},
	{"index_is_a_fifo", "-shm", true},
	{"journal_is_a_directory", "-journal", false},
	{"index_is_a_directory", "-shm", false},
	{"journal_is_a_fifo", "-journal", true},
};

INSTANTIATE_TEST_SUITE_P(Cases, ReliabilityObstacle, testing::ValuesIn(obstacles),
	[](const testing::TestParamInfo<Obstacle> &info) { return std::string(info.param.name); });

}  // namespace
