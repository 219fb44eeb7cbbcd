#include "commands.h"
#include "database.h"
#include "failure.h"
#include "input.h"

// The store is a transaction of its own, so that a database the put
// created is removed again when the store fails.
int run_put(const Invocation &invocation)
{
	std::string key = operand_bytes(invocation, invocation.operands[0]);
	const std::string &data_operand = invocation.operands[1];
	std::string data = data_operand == "-" ? Input().read_all() : operand_bytes(invocation, data_operand);
	Database db(invocation.path, Database::Access::write_creating, invocation.wait_seconds);
	Transaction transaction(db);
	Database::Store mode = invocation.insert ? Database::Store::insert : Database::Store::replace;
	if (!db.store(key, data, mode))
		fail_key_exists(invocation, key);
	transaction.commit();
	db.close();
	return exit_ok;
}
