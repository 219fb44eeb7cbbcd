// SPDX-License-Identifier: MIT
#include "commands.h"
#include "database.h"
#include "failure.h"
#include "output.h"

// Opens the database for reading and writes its record count as one decimal number on a line.
int run_count(const Invocation &invocation)
{
	Database db(invocation.path, Database::Access::read, invocation.wait_seconds);
	Output out;
	out.write(std::to_string(db.record_count()) + "\n");
	out.finish();
	return exit_ok;
}
