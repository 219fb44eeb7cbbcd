// SPDX-License-Identifier: MIT
#include "commands.h"
#include "database.h"
#include "dump_format.h"
#include "failure.h"
#include "output.h"
#include "progress.h"

// Writes the dump header, then one line for each record the walk hands over, to the first operand
// or to "-" when there is none.
int run_dump(const Invocation &invocation)
{
	Database db(invocation.path, Database::Access::read, invocation.wait_seconds);
	Output out(invocation.operands.empty() ? "-" : invocation.operands[0]);
	Progress progress("dumping", "dumped", 0, out.is_terminal(), invocation.quiet);
	out.write(dump_header);
	std::string line;
	uint64_t records = 0;
	db.for_each([&](std::string_view key, std::string_view data) {
		line.clear();
		append_record_line(line, key, data);
		out.write(line);
		progress.update(++records, 0);
		return true;
	});
	out.finish();
	// The summary waits for out.finish, so a failure thrown there is not preceded by a report of
	// success.
	progress.finish(records);
	return exit_ok;
}
