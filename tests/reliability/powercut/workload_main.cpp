// SPDX-License-Identifier: MIT
// powercut_workload NAME SEED FILE: runs workload NAME from SEED on the
// database FILE, under the interposer when the tests record it.  Exits 0
// when every call returned what the records explain, and 1 with the
// reason on standard error otherwise.
#include "workloads.h"

#include <csignal>
#include <cstdlib>
#include <exception>
#include <iostream>

int main(int argc, char **argv)
{
	if (argc != 4) {
		std::cerr << "usage: powercut_workload NAME SEED FILE\n";
		return 2;
	}
	const powercut::Workload *workload = powercut::find_workload(argv[1]);
	if (workload == nullptr) {
		std::cerr << "powercut_workload: no workload " << argv[1] << "\n";
		return 2;
	}
	signal(SIGXFSZ, SIG_IGN);  // a write past the file size limit fails with EFBIG instead
	try {
		RandomChoices choices(std::strtoull(argv[2], nullptr, 0));
		powercut::Driver driver(argv[3]);
		workload->run(driver, choices);
	} catch (const std::exception &e) {
		std::cerr << "powercut_workload " << argv[1] << " " << argv[2] << ": " << e.what() << "\n";
		return 1;
	}
	return 0;
}
