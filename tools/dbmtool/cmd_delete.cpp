#include "commands.h"
#include "database.h"
#include "failure.h"

int run_delete(const Invocation &invocation)
{
	std::string key = operand_bytes(invocation, 0);
	Database db(invocation.file, Database::Access::write);
	if (!db.remove(key))
		fail_key_not_found(invocation, key);
	return exit_ok;
}
