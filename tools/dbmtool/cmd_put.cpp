#include "commands.h"
#include "database.h"
#include "failure.h"
#include "input.h"

int run_put(const Invocation &invocation)
{
	std::string key = operand_bytes(invocation, 0);
	std::string data =
		invocation.operands[1] == "-" ? read_all_input() : operand_bytes(invocation, 1);
	Database db(invocation.file, Database::Access::write_creating);
	Database::Store mode = invocation.insert ? Database::Store::insert : Database::Store::replace;
	if (!db.store(key, data, mode))
		fail_key_exists(invocation, key);
	return exit_ok;
}
