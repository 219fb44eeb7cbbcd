// SPDX-License-Identifier: MIT
// Databases damaged on disk: bytes flipped at random, files cut short at
// random lengths, an empty file, a damaged log left by a killed writer.
// No call crashes or hangs; each one that fails says why.
#include "bounded_child.h"
#include "choices.h"
#include "database_contents.h"
#include "probe.h"
#include "records.h"
#include "run_config.h"

#include "../test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

namespace {

// What a damaged database may answer: not one of ours, or in a format
// this library may read but not write (EINVAL), or damaged (EIO).
const std::set<int> damage_errnos = {EINVAL, EIO};

// The log and its companion files go as well as the main file, since a log left behind could be
// replayed into the next database written under the same name. Results of unlink are ignored
// because not every suffix exists each time.
void remove_database(const std::string &file)
{
	for (const char *suffix : {".db", ".db-wal", ".db-shm", ".db-journal"})
		unlink((file + suffix).c_str());
}

// Yields r0 up to r(count-1), the same names the undamaged database is filled with, so that a
// probe asks for keys that were really stored.
std::vector<std::string> record_keys(int count)
{
	std::vector<std::string> keys;
	for (int i = 0; i < count; i++)
		keys.push_back("r" + std::to_string(i));
	return keys;
}

std::string record_data(int i)
{
	// Size and content depend on the index alone, so a test can recompute what a record must hold.
	// Record 20 gets 6000 bytes, record 7 gets 17 and record 199 gets 209.
	return tagged_bytes(static_cast<uint64_t>(i), i % 10 == 0 ? 6000 : 10 + i % 300);
}

// Bytes of a closed database of 200 records, some of them longer than a page.
std::string pristine_database(const std::string &file)
{
	{
		DbmHandle db = open_dbm(file);
		std::vector<std::string> keys = record_keys(200);
		for (size_t i = 0; i < keys.size(); i++)
			dbm_store(db.get(), as_datum(keys[i]), as_datum(record_data(static_cast<int>(i))), DBM_INSERT);
	}
	// The inner scope has closed the handle by now. Only the main file is read, so records still
	// waiting in a log would be missing from these bytes.
	std::string bytes = read_file(file + ".db");
	remove_database(file);
	return bytes;
}

std::string flip_bytes(std::string bytes, Choices &choices)
{
	for (uint64_t n = choices.between(1, 4); n > 0; n--) {
		// The three regions are nested and all start at offset 0, so damage gathers at the front
		// of the file: a byte among the first 100 can be hit through each choice, one past 4096
		// only through the last. The input must not be empty.
		uint64_t region = choices.below(3);
		size_t limit = region == 0 ? 100 : region == 1 ? 4096 : bytes.size();
		size_t at = choices.below(std::min(limit, bytes.size()));
		// The mask is never 0, so a single flip always changes its byte. Two flips that land on
		// the same byte with the same mask cancel out.
		bytes[at] = static_cast<char>(bytes[at] ^ static_cast<char>(choices.between(1, 255)));
	}
	return bytes;
}

std::string probe_both_ways(const std::string &file, ProbeFigures &figures)
{
	// The probe runs in a child, so a crash or hang comes back as report text instead of ending
	// the test program. The child's counters die with it, which is why they travel as text on the
	// last line of the report.
	std::string report = in_bounded_child([&] {
		ProbeFigures mine;
		// The read-only probe goes first, while the damaged file is still as it was written; the
		// second one may change it.
		std::string problem = probe_database(file, O_RDONLY, record_keys(200), damage_errnos, mine);
		if (problem.empty())
			problem = probe_database(file, O_RDWR, record_keys(200), damage_errnos, mine);
		return problem + "\n" + std::to_string(mine.opens_refused) + " " + std::to_string(mine.calls) + " " +
			std::to_string(mine.calls_failed);
	});
	// The search is from the end because the problem text may contain newlines itself. A report of
	// "\n0 812 3" means no problem, no refused opens, 812 calls and 3 failures. Without a newline
	// the child never reached its return, so the whole report is the problem and the figures stay
	// as they were.
	size_t newline = report.rfind('\n');
	if (newline == std::string::npos)
		return report;
	std::istringstream counts(report.substr(newline + 1));
	uint64_t refused = 0, calls = 0, failed = 0;
	counts >> refused >> calls >> failed;
	figures.opens_refused += refused;
	figures.calls += calls;
	figures.calls_failed += failed;
	return report.substr(0, newline);
}

void print_figures(const char *what, long files, const ProbeFigures &figures)
{
	std::cout << "[ figures  ] " << what << ": " << files << " files, " << figures.opens_refused
		  << " opens refused, " << figures.calls << " calls, " << figures.calls_failed << " of them failed\n";
}

class ReliabilityCorruption : public testing::Test {
protected:
	// Members are initialised in the order they are declared, and each of the first three needs
	// the one before it, so the order must stay. Making the pristine bytes leaves no database
	// behind under that name.
	TempDir dir;
	std::string file = dir / "db";
	std::string pristine = pristine_database(file);
	long rounds = count_from_env("NDBM_ROUNDS", 80);
	uint64_t seed = seeds_from_env({1}).front();
};

TEST_F(ReliabilityCorruption, FlippedBytesAreReportedNeverACrash)
{
	SCOPED_TRACE(replay_hint(seed));
	RandomChoices choices(seed);
	ProbeFigures figures;
	for (long round = 0; round < rounds; round++) {
		SCOPED_TRACE("file " + std::to_string(round));
		// Each round damages a fresh copy of the pristine bytes, so damage does not add up and a
		// round can be judged by itself.
		write_file(file + ".db", flip_bytes(pristine, choices));
		EXPECT_EQ(probe_both_ways(file, figures), "");
		remove_database(file);
	}
	print_figures("flipped bytes", rounds, figures);
}

TEST_F(ReliabilityCorruption, TruncatedFilesAreReportedNeverACrash)
{
	SCOPED_TRACE(replay_hint(seed));
	RandomChoices choices(seed);
	// The 13 fixed lengths sit around likely boundaries and always run. Random ones fill up to the
	// number of rounds, 67 of them for 80 rounds, and none when fewer than 13 are asked for. No
	// length is 0 or the full size.
	std::vector<size_t> lengths = {
		1, 50, 99, 100, 101, 511, 512, 4095, 4096, 4097, 8192, pristine.size() / 2, pristine.size() - 1};
	while (lengths.size() < size_t(rounds))
		lengths.push_back(choices.between(1, pristine.size() - 1));
	ProbeFigures figures;
	for (size_t length : lengths) {
		SCOPED_TRACE("cut to " + std::to_string(length) + " bytes");
		write_file(file + ".db", pristine.substr(0, length));
		EXPECT_EQ(probe_both_ways(file, figures), "");
		remove_database(file);
	}
	print_figures("truncated files", static_cast<long>(lengths.size()), figures);
}

TEST_F(ReliabilityCorruption, AnEmptyFileIsRefusedUnlessCreateMakesItANewDatabase)
{
	write_file(file + ".db", "");
	for (int flags : {O_RDONLY, O_RDWR, O_WRONLY}) {
		// Cleared first, so that a value left by an earlier call cannot pass for the one this open
		// must set.
		errno = 0;
		EXPECT_EQ(open_dbm(file, flags), nullptr) << flags;
		EXPECT_EQ(errno, EINVAL) << flags;
		EXPECT_EQ(read_file(file + ".db"), "");
	}
	DbmHandle db = open_dbm(file, O_RDWR | O_CREAT);
	ASSERT_NE(db, nullptr);
	EXPECT_EQ(dbm_firstkey(db.get()).dptr, nullptr);
	EXPECT_EQ(dbm_store(db.get(), as_datum("k"), as_datum("v"), DBM_INSERT), 0);
	// Closing here makes the next check read the record through a new handle, from what was left
	// on disk.
	db.reset();
	EXPECT_EQ(read_all(file, O_RDONLY), (Records{{"k", "v"}}));
}

TEST_F(ReliabilityCorruption, AFileInANewerFormatIsReadButNeverWritten)
{
	std::string newer = pristine;
	newer[18] = 3;  // the version of the file format a writer must know
	write_file(file + ".db", newer);
	std::optional<Records> found = read_all(file, O_RDONLY);
	ASSERT_TRUE(found.has_value());
	EXPECT_EQ(found->size(), 200u);
	// Writing is refused at the open, before a store could touch the file, and the last check
	// compares the file byte for byte.
	errno = 0;
	EXPECT_EQ(open_dbm(file, O_RDWR), nullptr);
	EXPECT_EQ(errno, EINVAL) << std::strerror(errno);
	EXPECT_EQ(read_file(file + ".db"), newer);
}

// A writer killed with records in its log leaves the log to be replayed.
// Damage to the log cuts the replay short, at a commit: the database
// holds the records from before the log and a prefix of those in it.
TEST_F(ReliabilityCorruption, ADamagedLogLosesOnlyATailOfCommits)
{
	SCOPED_TRACE(replay_hint(seed));
	const int before = 200, logged = 150;
	write_file(file + ".db", pristine);
	ASSERT_EQ(in_bounded_child([&] {
		DBM *db = dbm_open(file.c_str(), O_RDWR, 0);
		// No group is open, so each store is a commit of its own and the log holds w0 to w149 in
		// that order. A prefix of the commits is therefore also a prefix of the key numbers.
		for (int i = 0; db != nullptr && i < logged; i++) {
			std::string key = "w" + std::to_string(i);
			if (dbm_store(db, as_datum(key), as_datum(tagged_bytes(1000 + i, 50 + i)), DBM_INSERT) != 0)
				return std::string("store failed");
		}
		raise(SIGKILL);
		return std::string("still alive");
	}),
		std::string("killed by signal ") + strsignal(SIGKILL));
	// Both files are copied before anything opens the database again, because an open may replay
	// the log and change them.
	std::string main_file = read_file(file + ".db"), log = read_file(file + ".db-wal");
	ASSERT_GT(log.size(), 32u * 1024) << "the writer's records should be in its log";

	RandomChoices choices(seed);
	std::vector<int> kept;
	for (long round = 0; round < rounds / 2; round++) {
		SCOPED_TRACE("log " + std::to_string(round));
		// The previous round's open may have altered the main file and the log, so both are put
		// back from the saved copies.
		remove_database(file);
		write_file(file + ".db", main_file);
		write_file(file + ".db-wal", flip_bytes(log, choices));
		std::optional<Records> found = read_all(file, round % 2 ? O_RDONLY : O_RDWR);
		ASSERT_TRUE(found.has_value()) << std::strerror(errno);
		Records expected;
		for (int i = 0; i < before; i++)
			expected["r" + std::to_string(i)] = record_data(i);
		int replayed = 0;
		// Counts the unbroken run of keys from w0. If w0 to w9 and w11 are found, this stops at
		// 10, and the comparison below then reports w11 as a record that should not be there. Any
		// hole in the replay fails this way.
		while (found->count("w" + std::to_string(replayed)) != 0)
			replayed++;
		for (int i = 0; i < replayed; i++)
			expected["w" + std::to_string(i)] = tagged_bytes(1000 + i, 50 + i);
		EXPECT_EQ(first_difference(*found, expected), "");
		kept.push_back(replayed);
	}
	remove_database(file);
	int whole = static_cast<int>(std::count(kept.begin(), kept.end(), logged));
	// With fewer than two rounds no log is tried, and the maximum of an empty range must not be
	// dereferenced.
	int longest = kept.empty() ? 0 : *std::max_element(kept.begin(), kept.end());
	std::cout << "[ figures  ] damaged logs: " << kept.size() << " logs of " << logged << " commits, " << whole
		  << " replayed whole, the others cut at a commit (at most " << longest << " kept)\n";
}

}  // namespace
