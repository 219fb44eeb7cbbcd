#include "commands.h"
#include "database.h"
#include "failure.h"

int run_create(const Invocation &invocation)
{
	Database db(invocation.file, Database::Access::create_new);
	return exit_ok;
}
