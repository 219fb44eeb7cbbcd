// SPDX-License-Identifier: MIT
// What the LMDB engine's check of a whole file costs: db_check, and an
// open that checks the file (one its group may write) beside one that
// trusts it, on a database of the store benchmarks' records, its pages
// in the page cache.
//   lmdb_check DIR [RECORDS [DATA_BYTES]]
// makes lmdb://DIR/check of RECORDS records (10^6) of DATA_BYTES (100)
// in one group when it is not there, then prints the median seconds of
// seven runs of each.
#include "records.h"

#include <ndbm.h>
#include <ndbm/db.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

constexpr int runs = 7;

[[noreturn]] void die(const char *what)
{
	std::fprintf(stderr, "lmdb_check: %s: %s\n", what, std::strerror(errno));
	std::exit(1);
}

void make(const std::string &name, std::uint64_t records, std::size_t data_bytes)
{
	DBM *db = dbm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
	if (db == nullptr) {
		if (errno == EEXIST)
			return;
		die("dbm_open");
	}
	RecordData data(data_bytes);
	if (db_begin(db) != 0)
		die("db_begin");
	for (std::uint64_t i = 0; i < records; i++)
		if (dbm_store(db, key_of(i).as_datum(), data.version(i), DBM_REPLACE) != 0)
			die("dbm_store");
	if (db_commit(db) != 0)
		die("db_commit");
	dbm_close(db);
}

// The median seconds of runs of call.
template <class Call>
double median_seconds(Call &&call)
{
	std::vector<double> seconds;
	for (int i = 0; i < runs; i++) {
		auto start = std::chrono::steady_clock::now();
		call();
		seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
	}
	std::sort(seconds.begin(), seconds.end());
	return seconds[runs / 2];
}

double open_and_close(const std::string &name)
{
	return median_seconds([&] {
		DBM *db = dbm_open(name.c_str(), O_RDONLY, 0);
		if (db == nullptr)
			die("dbm_open");
		dbm_close(db);
	});
}

}  // namespace

int main(int argc, char **argv)
{
	if (argc < 2) {
		std::fprintf(stderr, "usage: lmdb_check DIR [RECORDS [DATA_BYTES]]\n");
		return 2;
	}
	std::string dir = argv[1];
	std::uint64_t records = argc > 2 ? std::strtoull(argv[2], nullptr, 0) : 1000000;
	std::size_t data_bytes = argc > 3 ? std::strtoull(argv[3], nullptr, 0) : 100;
	std::string name = "lmdb://" + dir + "/check", file = dir + "/check.db";
	make(name, records, data_bytes);
	struct stat st;
	if (stat(file.c_str(), &st) != 0 || chmod(file.c_str(), 0644) != 0)
		die("the database file");
	DBM *db = dbm_open(name.c_str(), O_RDONLY, 0);
	if (db == nullptr)
		die("dbm_open");
	double check = median_seconds([&] {
		if (db_check(db) != 0)
			die("db_check");
	});
	dbm_close(db);
	double trusted = open_and_close(name);
	if (chmod(file.c_str(), 0664) != 0)
		die("chmod");
	double checked = open_and_close(name);
	chmod(file.c_str(), 0644);
	std::printf("%llu records, %lld bytes: db_check %.3f s, open that checks %.3f s, open that trusts %.4f s\n",
		static_cast<unsigned long long>(records), static_cast<long long>(st.st_size), check, checked, trusted);
	return 0;
}
