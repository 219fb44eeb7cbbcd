// SPDX-License-Identifier: MIT
#include "load_check.h"

#include "../../lib/libc/db/etcd/etcd_wire.h"

#include <cerrno>
#include <map>

namespace {

// What the history of one prefix says against its load.
std::string check_history(const LoadHistory &h, const LoadRun *run, size_t records)
{
	EtcdKeys keys(h.prefix);
	std::string records_first = keys.generations_first(), records_end = keys.generations_end();
	std::map<std::string, int> puts;
	for (const KeyChange &c : h.changes) {
		// The range is half-open. Keys outside it other than the marker, such as a load's
		// receipts, may be put repeatedly.
		bool record = c.key >= records_first && c.key < records_end;
		if (!c.put || (!record && c.key != keys.marker()))
			continue;
		if (++puts[c.key] > 1)
			return h.prefix + ": a key written twice, the second time at revision " +
				std::to_string(c.revision);
	}
	// A load that timed out, was killed or has no logged run passes this check and the next
	// whether published or not, since its outcome is open.
	if (run != nullptr && run->ended && run->err == 0 && !h.published)
		return h.prefix + ": a load that succeeded is not there";
	if (run != nullptr && run->ended && run->err != 0 && run->err != ETIMEDOUT && h.published)
		return h.prefix + ": a load that failed with errno " + std::to_string(run->err) + " was published";
	// An unpublished prefix is not held to the record count, so a partial load that stayed
	// unpublished is sound.
	if (h.published && (h.records != records || !h.right))
		return h.prefix + ": published with " + std::to_string(h.records) + " of " + std::to_string(records) +
			" records" + (h.right ? "" : ", not all as the load gave them");
	return "";
}

}  // namespace

std::string load_key(int i)
{
	return "r" + std::to_string(i);
}

// The prefix is part of the value, so record 1 differs between loads: "p/1" and "q/1".
std::string load_value(const std::string &prefix, int i)
{
	return prefix + "/" + std::to_string(i);
}

std::string check_loads(const std::vector<LoadRun> &runs, const std::vector<LoadSight> &sights,
	const std::vector<LoadHistory> &histories, size_t records)
{
	// Points into runs; if a prefix is logged twice, the later run is the one checked.
	std::map<std::string, const LoadRun *> run_of;
	for (const LoadRun &r : runs)
		run_of[r.prefix] = &r;
	for (const LoadHistory &h : histories) {
		auto it = run_of.find(h.prefix);
		if (std::string problem = check_history(h, it != run_of.end() ? it->second : nullptr, records);
			!problem.empty())
			return problem;
	}
	// Reached once all histories are sound. A reader that found no database is accepted, whatever
	// became of the load.
	for (const LoadSight &s : sights)
		if (s.found && (s.records != records || !s.right))
			return s.prefix + ": a reader found " + std::to_string(s.records) + " of " +
				std::to_string(records) + " records" +
				(s.right ? "" : ", not all as the load gave them");
	return "";
}
