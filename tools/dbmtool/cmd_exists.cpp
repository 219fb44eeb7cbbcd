// SPDX-License-Identifier: MIT
#include "commands.h"
#include "database.h"
#include "failure.h"

// Looks the keys up in order and returns exit_no at the first one missing, leaving the rest
// unread.
int run_exists(const Invocation &invocation)
{
	Database db(invocation.path, Database::Access::read, invocation.wait_seconds);
	for (const std::string &operand : invocation.operands)
		if (!db.fetch(operand_bytes(invocation, operand)))
			return exit_no;
	return exit_ok;
}
