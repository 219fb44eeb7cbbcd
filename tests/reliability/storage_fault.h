// SPDX-License-Identifier: MIT
// A database driven until its storage fails under it (the file size limit
// reached, the disk full), then used on the failing storage, closed,
// reopened, and used again once space is back.  Every call that fails
// says so with dbm_error and one of the expected errnos, and every record
// acknowledged before or after the fault is there at each step.
#pragma once

#include <functional>
#include <set>
#include <string>

struct StorageFault {
	std::function<std::string()> arm;      // makes the storage fail from now on
	std::function<std::string()> relieve;  // gives the storage room again
	std::set<int> errnos;                  // what a call that meets the fault may report
};

struct StorageFaultFigures {
	unsigned long stored_before = 0;  // records acknowledged until the first failure
	unsigned long calls_failed = 0;
};

// Runs the whole story on file; returns what went wrong, or nothing.
std::string run_storage_fault(const std::string &file, const StorageFault &fault, StorageFaultFigures &figures);

// A group on the storage, in a writer process of its own: stores until
// one meets the fault, then checks that every later call of the group
// fails with ECANCELED and its commit with the fault's errno, that
// another handle sees nothing of the group, and, once the writer is
// killed, that the database holds what it held before the group.
std::string run_failed_group(const std::string &file, const StorageFault &fault);
