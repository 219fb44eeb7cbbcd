#include "commands.h"
#include "database.h"
#include "failure.h"
#include "output.h"

#include <unistd.h>

int run_get(const Invocation &invocation)
{
	std::string key = operand_bytes(invocation, 0);
	Database db(invocation.file, Database::Access::read);
	std::optional<std::string_view> data = db.fetch(key);
	if (!data)
		fail_key_not_found(invocation, key);
	write_output(*data);
	if (isatty(STDOUT_FILENO))
		write_output("\n");
	finish_output();
	return exit_ok;
}
