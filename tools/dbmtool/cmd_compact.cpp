// SPDX-License-Identifier: MIT
#include "commands.h"
#include "database.h"
#include "failure.h"
#include "output.h"

// Compacts the database and, unless quiet is set, reports its file size before and after; both
// sizes are read while the database is still open.
int run_compact(const Invocation &invocation)
{
	Database db(invocation.path, Database::Access::write, invocation.wait_seconds);
	uint64_t before = db.info().file_bytes;
	db.compact();
	uint64_t after = db.info().file_bytes;
	db.close();
	if (invocation.quiet)
		return exit_ok;
	Output out;
	out.write(db.path() + ": " + std::to_string(before) + " bytes before, " +
		std::to_string(after) + " after\n");
	out.finish();
	return exit_ok;
}
