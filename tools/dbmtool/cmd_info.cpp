// SPDX-License-Identifier: MIT
#include "commands.h"
#include "database.h"
#include "failure.h"
#include "output.h"

#include <string>

// Takes one db_info from the database and builds the whole text from it before any output is
// opened, so the figures all come from the same call.
int run_info(const Invocation &invocation)
{
	Database db(invocation.path, Database::Access::read, invocation.wait_seconds);
	struct db_info info = db.info();
	std::string text = "file: " + db.path() + "\n";
	text += "engine: " + std::string(info.engine) + "\n";
	text += "records: " + std::to_string(info.records) + "\n";
	text += "file bytes: " + std::to_string(info.file_bytes) + "\n";
	text += "free bytes: " + std::to_string(info.free_bytes) + "\n";
	text += "page size: " + std::to_string(info.page_size) + "\n";
	text += "journal mode: " + std::string(info.journal_mode) + "\n";
	text += "format version: " + std::to_string(info.format_version) + "\n";
	// details goes in as it stands, with no label or newline added, unlike the fields above.
	text += info.details;
	Output out;
	out.write(text);
	out.finish();
	return exit_ok;
}
