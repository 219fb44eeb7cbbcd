// SPDX-License-Identifier: MIT
// Sizes and pointers a caller may pass that no record can have: a size
// past what the store holds, up to SIZE_MAX with the bytes ending at the
// end of a mapped page, and a null pointer with a size.  Each call fails
// with E2BIG or EINVAL before a byte is read, sets dbm_error, and leaves
// the database as it was.
#include "bounded_child.h"
#include "database_contents.h"

#include "../test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sqlite3.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

enum class Call { store_key, store_data, store_both, fetch, remove };
enum class Bytes { past_the_limit, size_max_at_a_page_end, null };

struct LimitCase {
	const char *name;
	Call call;
	Bytes bytes;
	int err;
};

void PrintTo(const LimitCase &c, std::ostream *os)
{
	*os << c.name;
}

size_t sqlite_length_limit()
{
	sqlite3 *conn = nullptr;
	sqlite3_open(":memory:", &conn);
	int limit = sqlite3_limit(conn, SQLITE_LIMIT_LENGTH, -1);
	sqlite3_close(conn);
	return static_cast<size_t>(limit);
}

// Address space that is never touched: reading any of it is a fault.
class Untouchable {
public:
	explicit Untouchable(size_t size) : size_(size)
	{
		void *p = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
		base_ = p == MAP_FAILED ? nullptr : p;
	}
	Untouchable(const Untouchable &) = delete;
	Untouchable &operator=(const Untouchable &) = delete;
	~Untouchable()
	{
		if (base_ != nullptr)
			munmap(base_, size_);
	}
	void *base() const { return base_; }

private:
	void *base_;
	size_t size_;
};

// A datum the case describes.  past_the_limit is half the limit and one
// byte when both key and data carry it, so that only their sum is past.
datum hostile(Bytes bytes, size_t limit, bool half, const Untouchable &space, char *page_end)
{
	switch (bytes) {
	case Bytes::past_the_limit:
		return datum{space.base(), half ? limit / 2 + 1 : limit + 1};
	case Bytes::size_max_at_a_page_end:
		return datum{page_end, SIZE_MAX};
	case Bytes::null:
		return datum{nullptr, 1};
	}
	return datum{};
}

std::string make_call(DBM *db, const LimitCase &c, datum bad, datum good)
{
	errno = 0;
	int status = 0;
	switch (c.call) {
	case Call::store_key:
		status = dbm_store(db, bad, good, DBM_REPLACE);
		break;
	case Call::store_data:
		status = dbm_store(db, good, bad, DBM_REPLACE);
		break;
	case Call::store_both:
		status = dbm_store(db, bad, bad, DBM_INSERT);
		break;
	case Call::fetch:
		status = dbm_fetch(db, bad).dptr == nullptr ? -1 : 0;
		break;
	case Call::remove:
		status = dbm_delete(db, bad);
		break;
	}
	int err = errno;
	if (status >= 0)
		return "the call returned " + std::to_string(status);
	if (err != c.err)
		return std::string("errno ") + std::strerror(err) + ", expected " + std::strerror(c.err);
	return dbm_error(db) ? "" : "dbm_error is not set";
}

class ReliabilityLimits : public testing::TestWithParam<LimitCase> {};

TEST_P(ReliabilityLimits, RefusedBeforeAByteIsReadAndNothingChanges)
{
	const LimitCase &c = GetParam();
	TempDir dir;
	std::string file = dir / "db";
	const Records before = {{"k", "kept"}, {"other", "data"}};
	{
		DbmHandle db = open_dbm(file);
		ASSERT_NE(db, nullptr);
		for (const auto &[key, data] : before)
			ASSERT_EQ(dbm_store(db.get(), as_datum(key), as_datum(data), DBM_INSERT), 0);
	}
	EXPECT_EQ(in_bounded_child(
			  [&]() -> std::string {
				  const size_t limit = sqlite_length_limit();
				  Untouchable space(limit + 1);
				  long page = sysconf(_SC_PAGESIZE);
				  char *pages = static_cast<char *>(mmap(nullptr, 2 * static_cast<size_t>(page),
					  PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
				  if (space.base() == nullptr || pages == MAP_FAILED ||
					  mprotect(pages + page, static_cast<size_t>(page), PROT_NONE) != 0)
					  return "cannot map the address space";
				  char *page_end = pages + page - 1;
				  *page_end = 'x';
				  DbmHandle db = open_dbm(file, O_RDWR);
				  if (db == nullptr)
					  return std::string("dbm_open failed: ") + std::strerror(errno);
				  datum bad = hostile(c.bytes, limit, c.call == Call::store_both, space, page_end);
				  std::string problem = make_call(db.get(), c, bad, as_datum("k"));
				  dbm_clearerr(db.get());
				  if (problem.empty() && read_all(db.get()) != before)
					  problem = "the database changed";
				  return problem;
			  },
			  30),
		"");
	EXPECT_EQ(first_difference(read_all(file, O_RDONLY).value_or(Records{}), before), "");
}

const LimitCase limit_cases[] = {
	{"store_key_past_the_limit", Call::store_key, Bytes::past_the_limit, E2BIG},
	{"store_data_past_the_limit", Call::store_data, Bytes::past_the_limit, E2BIG},
	{"store_key_and_data_together_past_it", Call::store_both, Bytes::past_the_limit, E2BIG},
	{"fetch_key_past_the_limit", Call::fetch, Bytes::past_the_limit, E2BIG},
	{"delete_key_past_the_limit", Call::remove, Bytes::past_the_limit, E2BIG},
	{"store_key_size_max_at_a_page_end", Call::store_key, Bytes::size_max_at_a_page_end, E2BIG},
	{"store_data_size_max_at_a_page_end", Call::store_data, Bytes::size_max_at_a_page_end, E2BIG},
	{"fetch_key_size_max_at_a_page_end", Call::fetch, Bytes::size_max_at_a_page_end, E2BIG},
	{"delete_key_size_max_at_a_page_end", Call::remove, Bytes::size_max_at_a_page_end, E2BIG},
	{"store_null_key_with_a_size", Call::store_key, Bytes::null, EINVAL},
	{"store_null_data_with_a_size", Call::store_data, Bytes::null, EINVAL},
	{"fetch_null_key_with_a_size", Call::fetch, Bytes::null, EINVAL},
	{"delete_null_key_with_a_size", Call::remove, Bytes::null, EINVAL},
};

INSTANTIATE_TEST_SUITE_P(Cases, ReliabilityLimits, testing::ValuesIn(limit_cases),
	[](const testing::TestParamInfo<LimitCase> &info) { return std::string(info.param.name); });

}  // namespace
