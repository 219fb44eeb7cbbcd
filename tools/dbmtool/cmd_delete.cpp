// SPDX-License-Identifier: MIT
#include "commands.h"
#include "database.h"
#include "failure.h"

// Decodes the key before the database is opened, so a bad escape ends the command without touching
// the file.
int run_delete(const Invocation &invocation)
{
	std::string key = operand_bytes(invocation, invocation.operands[0]);
	Database db(invocation.path, Database::Access::write, invocation.wait_seconds);
	if (!db.remove(key))
		fail_key_not_found(invocation, key);
	db.close();
	return exit_ok;
}
