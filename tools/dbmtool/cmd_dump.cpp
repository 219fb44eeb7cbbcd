#include "commands.h"
#include "database.h"
#include "dump_format.h"
#include "failure.h"
#include "output.h"
#include "progress.h"

int run_dump(const Invocation &invocation)
{
	Database db(invocation.file, Database::Access::read);
	Progress progress("dumping", "dumped", 0, true);
	write_output(dump_header);
	std::string line;
	uint64_t records = 0;
	db.for_each([&](std::string_view key, std::string_view data) {
		line.clear();
		append_record_line(line, key, data);
		write_output(line);
		progress.update(++records, 0);
	});
	finish_output();
	progress.finish(records);
	return exit_ok;
}
