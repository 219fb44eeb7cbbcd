#include "commands.h"
#include "database.h"
#include "dump_format.h"
#include "failure.h"
#include "input.h"
#include "progress.h"

#include <cstdint>
#include <string>

namespace {

// Reads the next record of the dump on standard input; false at its end.
bool next_record(LineReader &input, Record &record)
{
	std::string_view line;
	while (input.next(line)) {
		try {
			if (parse_record_line(line, record))
				return true;
		} catch (const DumpSyntaxError &error) {
			fail(exit_failure, standard_input,
				"line " + std::to_string(input.line_number()) + ": " + error.reason);
		}
	}
	return false;
}

}  // namespace

// The stores are one transaction, so that a large load is fast; it is
// committed before success is reported.
int run_load(const Invocation &invocation)
{
	Database db(invocation.file, Database::Access::write_creating);
	LineReader input;
	Progress progress("loading", "loaded", input_size(), false);
	Record record;
	uint64_t records = 0;
	db.begin_transaction();
	while (next_record(input, record)) {
		db.store(record.key, record.data, Database::Store::replace);
		progress.update(++records, input.bytes_read());
	}
	db.commit();
	progress.finish(records);
	return exit_ok;
}
