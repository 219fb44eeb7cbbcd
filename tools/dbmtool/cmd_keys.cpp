#include "commands.h"
#include "database.h"
#include "escape.h"
#include "failure.h"
#include "output.h"

int run_keys(const Invocation &invocation)
{
	Database db(invocation.file, Database::Access::read);
	std::string line;
	db.for_each_key([&](std::string_view key) {
		line.clear();
		append_escaped(line, key);
		line += '\n';
		write_output(line);
	});
	finish_output();
	return exit_ok;
}
