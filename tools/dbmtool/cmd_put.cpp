// SPDX-License-Identifier: MIT
#include "commands.h"
#include "database.h"
#include "failure.h"
#include "input.h"

#include <optional>

// A put into a database it created is a transaction of its own, so that
// the database is removed again when the store fails.  Into one that
// existed the store commits alone, and the close makes it durable: a
// commit of a transaction would sync the log once more.
int run_put(const Invocation &invocation)
{
	std::string key = operand_bytes(invocation, invocation.operands[0]);
	const std::string &data_operand = invocation.operands[1];
	std::string data = data_operand == "-" ? Input().read_all() : operand_bytes(invocation, data_operand);
	Database db(invocation.path, Database::Access::write_creating, invocation.wait_seconds);
	std::optional<Transaction> transaction;
	if (db.created())
		transaction.emplace(db);
	Database::Store mode = invocation.insert ? Database::Store::insert : Database::Store::replace;
	if (!db.store(key, data, mode))
		fail_key_exists(invocation, key);
	if (transaction)
		transaction->commit();
	db.close();
	return exit_ok;
}
