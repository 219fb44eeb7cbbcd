// SPDX-License-Identifier: MIT
#include "commands.h"
#include "database.h"
#include "failure.h"
#include "output.h"

#include <cerrno>
#include <cstring>
#include <memory>

namespace {

// A file that is not a database of this library, or a damaged one, is
// the check's verdict, exit status 1; any other failure is its own.
[[noreturn]] void fail_verdict(const Failure &failure)
{
	if (failure.err == EINVAL || failure.err == EIO)
		fail(exit_no, failure.name,
			failure.err == EIO ? "damaged: " + failure.reason : failure.reason);
	throw failure;
}

}  // namespace

int run_check(const Invocation &invocation)
{
	std::unique_ptr<Database> db;
	try {
		db = std::make_unique<Database>(invocation.path, Database::Access::read,
			invocation.wait_seconds);
	} catch (const Failure &failure) {
		fail_verdict(failure);
	}
	if (int err = db->check())
		fail_verdict(Failure{exit_failure, db->path(), std::strerror(err), err});
	uint64_t records = db->info().records;
	if (invocation.quiet)
		return exit_ok;
	Output out;
	out.write(db->path() + ": intact, " + std::to_string(records) +
		(records == 1 ? " record\n" : " records\n"));
	out.finish();
	return exit_ok;
}
