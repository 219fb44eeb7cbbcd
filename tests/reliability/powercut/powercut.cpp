// SPDX-License-Identifier: MIT
#include "powercut.h"

#include "../bounded_child.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace powercut {

namespace {

// A moment of the run: the calls are picked evenly, then an op among
// those each made, so that short calls are cut as often as long ones.
size_t pick_cut(const Run &run, Choices &choices)
{
	uint64_t call = choices.below(run.calls.size() + 1);
	if (call == run.calls.size())
		return run.ops.size();
	const Call &c = run.calls[call];
	return choices.between(c.begin, c.done + 1);
}

// Checks one copy of the disk; "=N" when it holds the first N calls,
// "=absent" when it holds no database, "=refused" when a read-only open
// refused its journal, what is wrong otherwise.
std::string check_copy(const Run &run, size_t cut, const std::string &dir, bool read_only)
{
	Found found;
	std::string problem = open_and_read(dir + "/db", read_only, found);
	if (!problem.empty())
		return problem;
	Prefixes prefixes = prefixes_at(run, cut);
	if (found.refused)
		return journal_in_flight(run, cut) ? "=refused"
						   : "dbm_open refused a journal the call in flight did not write";
	std::string why;
	std::optional<size_t> prefix = matching_prefix(run, prefixes, found, why);
	if (!prefix)
		return why;
	return found.exists ? "=" + std::to_string(*prefix) : "=absent";
}

// With NDBM_POWERCUT_KEEP=DIR, the disk of a cut that found a fault is
// kept as DIR/cut-SEED-NUMBER, as the cut left it.
void keep_image(const Image &image, uint64_t seed, uint64_t number)
{
	const char *keep = std::getenv("NDBM_POWERCUT_KEEP");
	if (keep == nullptr || *keep == '\0')
		return;
	std::string dir = std::string(keep) + "/cut-" + std::to_string(seed) + "-" + std::to_string(number);
	std::filesystem::remove_all(dir);
	std::filesystem::create_directories(dir);
	write_image(image, dir);
}

}  // namespace

std::string try_cut(const Run &run, const DiskModel &model, uint64_t seed, uint64_t number, const std::string &scratch,
	CutFigures &figures)
{
	RandomChoices choices(derive_seed(seed, number));
	size_t cut = pick_cut(run, choices);
	Image image = model.at_cut(cut, choices, figures.tally);
	Prefixes prefixes = prefixes_at(run, cut);
	std::string where = "cut before op " + std::to_string(cut) + " of " + std::to_string(run.ops.size()) +
		", calls " + std::to_string(prefixes.lowest) + " to " + std::to_string(prefixes.highest) +
		" may be there";
	if (prefixes.highest > 0)
		where += std::string(", the last begun a ") + name_of(run.calls[prefixes.highest - 1].record.kind);
	for (bool read_only : {true, false}) {
		std::string dir = scratch + (read_only ? "/read-only" : "/read-write");
		std::filesystem::remove_all(dir);
		std::filesystem::create_directory(dir);
		write_image(image, dir);
		std::string result = in_bounded_child([&] { return check_copy(run, cut, dir, read_only); }, 60);
		if (result.empty() || result[0] != '=') {
			keep_image(image, seed, number);
			return where + (read_only ? ", read-only: " : ", read-write: ") + result;
		}
		if (read_only) {
			figures.read_only_refused += result == "=refused";
			continue;
		}
		if (result == "=absent") {
			figures.found_absent++;
		} else {
			size_t prefix = std::stoul(result.substr(1));
			if (prefix == prefixes.highest)
				figures.found_whole++;
			else
				figures.found_rolled_back++;
			figures.calls_rolled_back += prefixes.highest - prefix;
		}
	}
	return "";
}

}  // namespace powercut
