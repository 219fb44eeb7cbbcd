// SPDX-License-Identifier: MIT
#include "commands.h"
#include "database.h"
#include "escape.h"
#include "failure.h"
#include "output.h"

// To a pipe or a file the data goes byte for byte; to a terminal it is
// escaped, so that no byte of it can drive the terminal.  One key's data
// ends with a newline only on a terminal, several keys' data each.
int run_get(const Invocation &invocation)
{
	Database db(invocation.path, Database::Access::read, invocation.wait_seconds);
	Output out;
	bool terminal = out.is_terminal();
	bool several = invocation.operands.size() > 1;
	int status = exit_ok;
	std::string shown;
	for (const std::string &operand : invocation.operands) {
		std::string key = operand_bytes(invocation, operand);
		std::optional<std::string_view> data = db.fetch(key);
		if (!data) {
			report_key_not_found(invocation, key);
			status = exit_no;
			continue;
		}
		if (terminal) {
			shown.clear();
			append_for_terminal(shown, *data);
			out.write(shown);
		} else {
			out.write(*data);
		}
		if (terminal || several)
			out.write("\n");
	}
	out.finish();
	return status;
}
