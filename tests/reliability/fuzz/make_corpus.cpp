// SPDX-License-Identifier: MIT
// Writes the seed corpus of both fuzzers: random bytes for the operation
// fuzzer; databases of this library, with and without a log and with
// small pages, for the file fuzzer.
//   make_corpus OPS_DIR FILE_DIR
#include "../choices.h"
#include "../../support/file_bytes.h"

#include <ndbm.h>
#include <sqlite3.h>

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

// Builds small databases in a temporary directory, reads their files back as bytes and writes them
// out as seeds, each behind the byte that tells the file fuzzer how to open it. The databases are
// filled through store_some or by raw SQL, and the temporary directory is gone before their seeds
// are written. The operation fuzzer gets plain bytes instead.
void store_some(DBM *db, int count)
{
	for (int i = 0; i < count; i++) {
		std::string key = "k" + std::to_string(i), data(static_cast<size_t>(i * 41 % 700), 'd');
		dbm_store(db, datum{key.data(), key.size()}, datum{data.data(), data.size()}, DBM_REPLACE);
	}
}

// The first byte and the length header of a file fuzzer input.
std::string file_input(uint8_t how, const std::string &database, const std::string &log)
{
	std::string input(1, static_cast<char>(how));
	// The length goes low byte first, as the fuzzer reads it: 8192 becomes 0x00 0x20. Two bytes
	// hold at most 65535, so the database must not be larger.
	if (how & 4) {
		input += static_cast<char>(database.size() & 0xff);
		input += static_cast<char>(database.size() >> 8);
	}
	return input + database + log;
}

// A database laid out as the library lays it out, with 512-byte pages.
std::string small_page_database(const std::string &path)
{
	sqlite3 *conn = nullptr;
	sqlite3_open(path.c_str(), &conn);
	// The page size has to be set before the first table is created. The keys are the three the
	// file fuzzer probes (k, empty, a zero byte), and the 900-byte value cannot fit in one
	// 512-byte page.
	sqlite3_exec(conn,
		"PRAGMA page_size=512;"
		"CREATE TABLE records(key BLOB PRIMARY KEY NOT NULL, data BLOB NOT NULL) WITHOUT ROWID;"
		"PRAGMA application_id=1852072557; PRAGMA user_version=1;"
		"INSERT INTO records VALUES(x'6b', x'76'), (x'', x''), (x'00', zeroblob(900));",
		nullptr, nullptr, nullptr);
	sqlite3_close(conn);
	return read_file(path);
}

}  // namespace

int main(int argc, char **argv)
{
	if (argc != 3) {
		std::fprintf(stderr, "usage: make_corpus OPS_DIR FILE_DIR\n");
		return 2;
	}
	std::string ops = argv[1], files = argv[2];
	RandomChoices bytes(2024);
	for (int i = 0; i < 4; i++) {
		// Lengths 64, 128, 256 and 512 are all even, so the operation fuzzer runs these on the
		// file engine.
		std::string input(static_cast<size_t>(64 << i), '\0');
		for (char &c : input)
			c = static_cast<char>(bytes.below(256));
		write_file(ops + "/random-" + std::to_string(input.size()), input);
	}

	std::string scratch = (std::filesystem::temp_directory_path() / "ndbm-corpus-XXXXXX").string();
	if (mkdtemp(scratch.data()) == nullptr)
		return 1;
	std::string name = scratch + "/db";
	DBM *db = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
	store_some(db, 12);
	// Read before dbm_close, while the log still lies beside the database: closing the last
	// connection can fold it in.
	std::string logged_database = read_file(name + ".db"), log = read_file(name + ".db-wal");
	dbm_close(db);
	std::string database = read_file(name + ".db");
	std::string small = small_page_database(scratch + "/small.db");
	std::string lmdb_name = "lmdb://" + scratch + "/lmdb";
	DBM *lmdb = dbm_open(lmdb_name.c_str(), O_RDWR | O_CREAT, 0644);
	store_some(lmdb, 12);
	std::string long_key(1200, 'l'), large_data(5000, 'L');
	dbm_store(lmdb, datum{long_key.data(), long_key.size()}, datum{large_data.data(), large_data.size()},
		DBM_REPLACE);
	dbm_close(lmdb);
	std::string lmdb_database = read_file(scratch + "/lmdb.db");
	std::filesystem::remove_all(scratch);

	write_file(files + "/database-read-only", file_input(0, database, ""));
	write_file(files + "/database-read-write", file_input(1, database, ""));
	// 5 sets bit 0, read-write, and bit 2, a log follows.
	write_file(files + "/database-with-log", file_input(5, logged_database, log));
	write_file(files + "/small-pages", file_input(1, small, ""));
	write_file(files + "/empty-create", file_input(3, "", ""));
	write_file(files + "/lmdb-read-only", file_input(0, lmdb_database, ""));
	write_file(files + "/lmdb-read-write", file_input(1, lmdb_database, ""));
	return 0;
}
