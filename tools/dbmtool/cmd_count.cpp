#include "commands.h"
#include "database.h"
#include "failure.h"
#include "output.h"

#include <cstdint>

int run_count(const Invocation &invocation)
{
	Database db(invocation.file, Database::Access::read);
	uint64_t records = 0;
	db.for_each_key([&](std::string_view) { ++records; });
	write_output(std::to_string(records) + "\n");
	finish_output();
	return exit_ok;
}
