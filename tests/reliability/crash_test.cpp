// SPDX-License-Identifier: MIT
// A writer killed with SIGKILL at random moments, many times over: after
// each kill every acknowledged store and delete is there, and the call in
// flight, or the group in flight, is there whole or not at all.
#include "crash_notes.h"
#include "database_contents.h"
#include "records.h"
#include "run_config.h"

#include "../test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <iostream>
#include <vector>

namespace {

// Mirrors the database's own rules: an insert leaves an existing record alone, a replace
// overwrites it, and removing a missing key changes nothing.
void apply(Records &records, const CrashNote &note)
{
	std::string key(note.key, note.key_size);
	if (note.op == CrashNote::remove)
		records.erase(key);
	else if (note.op == CrashNote::replace || records.count(key) == 0)
		records[key] = tagged_bytes(note.data_tag, note.data_size);
}

// Must be asked before the note is applied, since the answer depends on whether the key existed
// before the call. Inserting a present key gives 1, removing a missing one gives -1, and the rest
// give 0.
int expected_status(const Records &records, const CrashNote &note)
{
	bool exists = records.count(std::string(note.key, note.key_size)) != 0;
	if (note.op == CrashNote::remove)
		return exists ? 0 : -1;
	return note.op == CrashNote::insert && exists ? 1 : 0;
}

// What the notes of one writer say the database must hold.
struct Replay {
	Records acknowledged;
	std::vector<CrashNote> in_flight;  // the call or the group not yet acknowledged
	std::string problem;
	uint64_t acknowledgements = 0;

	// Notes must come in the order they were written. Intents pile up until a done or group_done
	// note applies them all in turn; whatever remains after the last note was in flight at the
	// kill.
	void take(const CrashNote &note)
	{
		switch (note.kind) {
		case CrashNote::opened:
			break;
		case CrashNote::group_begin:
			in_flight.clear();
			break;
		case CrashNote::intent:
			in_flight.push_back(note);
			break;
		case CrashNote::done:
			// The check sees the records as they were before this call, because the intent is
			// applied only further down. Calls inside a group send no done note, so their statuses
			// are not checked.
			if (note.status != expected_status(acknowledged, note))
				problem = "a call returned " + std::to_string(note.status) + " against the records";
			// A single call is acknowledged like a group of one.
			[[fallthrough]];
		case CrashNote::group_done:
			for (const CrashNote &n : in_flight)
				apply(acknowledged, n);
			in_flight.clear();
			acknowledgements++;
			break;
		case CrashNote::failed:
			problem = std::string("the writer failed: ") + std::strerror(note.status);
			break;
		}
	}

	// Works on a copy and keeps the order of the calls: an insert after a remove of the same key
	// in one group succeeds, the other way round the key ends up absent.
	Records with_in_flight() const
	{
		Records records = acknowledged;
		for (const CrashNote &n : in_flight)
			apply(records, n);
		return records;
	}
};

// Reads notes from fd until budget of them came, kills pid, then reads
// the rest.
std::vector<CrashNote> notes_until_killed(int fd, pid_t pid, size_t budget)
{
	std::string bytes;
	char buffer[1 << 14];
	bool killed = false;
	for (;;) {
		// Progress is counted in bytes because a read may end in the middle of a note. The writer
		// keeps running meanwhile, so more notes than the budget can arrive.
		if (!killed && bytes.size() >= budget * sizeof(CrashNote)) {
			kill(pid, SIGKILL);
			killed = true;
		}
		ssize_t n = read(fd, buffer, sizeof buffer);
		// The loop goes on after the kill because notes already in the pipe still count as
		// acknowledged. It ends when no process holds the writing end any more.
		if (n <= 0)
			break;
		bytes.append(buffer, static_cast<size_t>(n));
	}
	// The pipe closed before the budget was met. The child has not been waited for, so its pid
	// cannot belong to another process yet.
	if (!killed)
		kill(pid, SIGKILL);
	std::vector<CrashNote> notes(bytes.size() / sizeof(CrashNote));
	std::memcpy(notes.data(), bytes.data(), notes.size() * sizeof(CrashNote));
	return notes;
}

class ReliabilityCrash : public testing::TestWithParam<EngineSeed> {};

TEST_P(ReliabilityCrash, NothingAcknowledgedIsLostAndNothingInFlightIsHalfThere)
{
	// An engine that syncs each store is killed half as often a seed.
	const long rounds = count_from_env("NDBM_ROUNDS", std::get<0>(GetParam()).syncs_each_store ? 40 : 80);
	const uint64_t seed = std::get<1>(GetParam());
	uint64_t kills = 0, acknowledgements = 0, in_flight_kept = 0, in_flight_lost = 0;
	SCOPED_TRACE(replay_hint(seed) + " NDBM_ROUNDS=" + std::to_string(rounds));
	TempDir dir;
	std::string file = std::get<0>(GetParam()).database(dir / "db");
	RandomChoices choices(seed);
	// One database lives through all the rounds, so what is found after one kill is the starting
	// point for the next writer.
	Records expected;
	for (long round = 0; round < rounds; round++) {
		SCOPED_TRACE("kill " + std::to_string(round));
		int fds[2];
		ASSERT_EQ(pipe(fds), 0);
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			close(fds[0]);
			// Never returns, so the child cannot run on into the parent's part of the test. The
			// derived seed gives each round its own calls.
			run_crash_writer(file, derive_seed(seed, static_cast<uint64_t>(round)), fds[1]);
		}
		// The parent must give up its copy of the writing end, or its reads would never see the
		// end of the pipe.
		close(fds[1]);
		std::vector<CrashNote> notes = notes_until_killed(fds[0], pid, choices.between(1, 600));
		close(fds[0]);
		int status = 0;
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		kills++;

		Replay replay{expected, {}, {}, 0};
		for (const CrashNote &note : notes)
			replay.take(note);
		// Checked before the exit status, so that a writer that gave up is reported with its own
		// reason.
		ASSERT_EQ(replay.problem, "");
		ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
			<< "the writer ended by itself, status " << status;
		acknowledgements += replay.acknowledgements;

		// Recovery is tried through both kinds of open, read-write on even rounds and read-only on
		// odd ones.
		int flags = round % 2 ? O_RDONLY : O_RDWR;
		std::optional<Records> found = read_all(file, flags);
		ASSERT_TRUE(found.has_value())
			<< "the database cannot be read after the kill: " << std::strerror(errno);
		Records with_in_flight = replay.with_in_flight();
		// A group applied in part matches neither state and fails below. If the calls in flight
		// change nothing, such as a remove of a missing key, both states are equal and the round
		// counts as kept.
		if (*found == with_in_flight && !replay.in_flight.empty()) {
			in_flight_kept++;
			expected = with_in_flight;
		} else {
			ASSERT_EQ(first_difference(*found, replay.acknowledged), "")
				<< "after the kill the database matches neither the acknowledged calls nor them with "
				   "the "
				<< replay.in_flight.size() << " call(s) in flight";
			in_flight_lost += !replay.in_flight.empty();
			expected = replay.acknowledged;
		}
	}
	std::cout << "[ figures  ] crash, " << std::get<0>(GetParam()).name << ", seed " << seed << ": " << kills
		  << " kills, " << acknowledgements
		  << " acknowledged calls or groups, in flight at the kill: " << in_flight_kept << " found whole, "
		  << in_flight_lost << " found absent\n";
}

INSTANTIATE_TEST_SUITE_P(Seeds, ReliabilityCrash, testing::ValuesIn(engine_seeds({1, 2, 3}, {1, 2})),
	engine_seed_name<testing::TestParamInfo<EngineSeed>>);

}  // namespace
