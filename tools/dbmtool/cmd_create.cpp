// SPDX-License-Identifier: MIT
#include "commands.h"
#include "database.h"
#include "failure.h"

// Opens the path with create_new access and closes it again, storing no record.
int run_create(const Invocation &invocation)
{
	Database db(invocation.path, Database::Access::create_new, invocation.wait_seconds);
	db.close();
	return exit_ok;
}
