// SPDX-License-Identifier: MIT
// What one large record costs the small records beside it: fetches of a
// present and of a missing key and replaces of a small record, timed on
// a database that holds one large record among small ones and on the
// same database without it, in alternating blocks.
//   large_neighbours DIR [LARGE_BYTES [SMALL_RECORDS]]
// prints, per operation, the median microseconds per call on each
// database and their ratio.
#include <ndbm.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>

namespace {

constexpr int blocks = 5;
constexpr double block_seconds = 0.2;
constexpr long most_calls_per_block = 100000;

[[noreturn]] void die(const char *what)
{
	std::fprintf(stderr, "large_neighbours: %s: %s\n", what, std::strerror(errno));
	std::exit(1);
}

datum as_datum(const std::string &s)
{
	return datum{const_cast<char *>(s.data()), s.size()};
}

std::string small_key(long i)
{
	char key[16];
	std::snprintf(key, sizeof key, "k%06ld", i);
	return key;
}

// The small records, and with large_bytes the large one in their middle.
DBM *make_database(const std::string &file, long small_records, size_t large_bytes)
{
	DBM *db = dbm_open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
	if (db == nullptr)
		die("dbm_open");
	for (long i = 0; i < small_records; i++)
		if (dbm_store(db, as_datum(small_key(i)), as_datum("small"), DBM_REPLACE) != 0)
			die("dbm_store");
	if (large_bytes != 0) {
		std::string large(large_bytes, 'L');
		std::string key = small_key(small_records / 2) + "-large";
		if (dbm_store(db, as_datum(key), as_datum(large), DBM_REPLACE) != 0)
			die("dbm_store of the large record");
	}
	return db;
}

struct Operation {
	const char *name;
	bool (*call)(DBM *db, const std::string &key);
};

bool fetch(DBM *db, const std::string &key)
{
	return dbm_fetch(db, as_datum(key)).dptr != nullptr;
}

bool replace(DBM *db, const std::string &key)
{
	return dbm_store(db, as_datum(key), as_datum("other"), DBM_REPLACE) == 0;
}

// Microseconds per call of one block, on the keys next to the large one.
double time_block(const Operation &op, DBM *db, const std::vector<std::string> &keys)
{
	auto start = std::chrono::steady_clock::now();
	long calls = 0;
	double elapsed = 0;
	while (elapsed < block_seconds && calls < most_calls_per_block) {
		op.call(db, keys[static_cast<size_t>(calls) % keys.size()]);
		calls++;
		elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	}
	return elapsed * 1e6 / static_cast<double>(calls);
}

double median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv)
{
	if (argc < 2 || argc > 4) {
		std::fprintf(stderr, "usage: %s DIR [LARGE_BYTES [SMALL_RECORDS]]\n", argv[0]);
		return 2;
	}
	std::string dir = argv[1];
	size_t large_bytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : size_t{300} << 20;
	long small_records = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 1000;
	DBM *with = make_database(dir + "/with-large", small_records, large_bytes);
	DBM *without = make_database(dir + "/without-large", small_records, 0);

	long middle = small_records / 2;
	std::vector<std::string> present = {small_key(middle), small_key(middle + 1)};
	std::vector<std::string> missing = {small_key(middle) + "-missing", small_key(middle + 1) + "-missing"};
	struct Case {
		Operation op;
		const std::vector<std::string> &keys;
	} cases[] = {
		{{"fetch, key present", fetch}, present},
		{{"fetch, key missing", fetch}, missing},
		{{"replace, 5 bytes", replace}, present},
	};
	std::printf("%zu-byte record among %ld small ones; microseconds per call, median of %d blocks\n", large_bytes,
		small_records, blocks);
	std::printf("%-20s %14s %14s %8s\n", "operation", "beside it", "without it", "ratio");
	for (const Case &c : cases) {
		std::vector<double> beside, alone;
		for (int b = 0; b < blocks; b++) {
			beside.push_back(time_block(c.op, with, c.keys));
			alone.push_back(time_block(c.op, without, c.keys));
		}
		double m_beside = median(beside), m_alone = median(alone);
		std::printf("%-20s %14.2f %14.2f %8.2f\n", c.op.name, m_beside, m_alone, m_beside / m_alone);
	}
	dbm_close(with);
	dbm_close(without);
	return 0;
}
