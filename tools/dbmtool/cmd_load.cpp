// SPDX-License-Identifier: MIT
#include "commands.h"
#include "database.h"
#include "dump_format.h"
#include "failure.h"
#include "input.h"
#include "progress.h"
#include "stop_request.h"

#include <cstdint>
#include <string>

namespace {

[[noreturn]] void fail_stopped(const Database &db)
{
	fail(exit_failure, db.path(), "interrupted; the load stored nothing");
}

// Reads the next record of the dump; false at its end.
bool next_record(Input &input, Record &record)
{
	std::string_view line;
	while (input.next_line(line)) {
		try {
			if (parse_record_line(line, record))
				return true;
		} catch (const DumpSyntaxError &error) {
			fail(exit_failure, input.name(),
				"line " + std::to_string(input.line_number()) + ": " + error.reason);
		}
	}
	return false;
}

}  // namespace

// A load is one transaction, committed before success is reported, so
// that it stores every record or, on any error or a stop request, none;
// a database it created is then removed.
int run_load(const Invocation &invocation)
{
	Input input(invocation.operands.empty() ? "-" : invocation.operands[0]);
	StopRequest stop;
	Database db(invocation.path, Database::Access::write_creating, invocation.wait_seconds);
	Transaction transaction(db);
	Progress progress("loading", "loaded", input.size_left(), false, invocation.quiet);
	Record record;
	uint64_t records = 0;
	for (;;) {
		bool more;
		try {
			more = next_record(input, record);
		} catch (const Failure &) {
			if (StopRequest::came())
				fail_stopped(db);
			throw;
		}
		if (StopRequest::came())
			fail_stopped(db);
		if (!more)
			break;
		try {
			db.store(record.key, record.data, Database::Store::replace);
		} catch (Failure &failure) {
			failure.reason = "line " + std::to_string(input.line_number()) + ": " + failure.reason +
					 "; the load stored nothing";
			throw;
		}
		progress.update(++records, input.bytes_read());
	}
	transaction.commit();
	db.close();
	progress.finish(records);
	return exit_ok;
}
