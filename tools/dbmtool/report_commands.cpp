// SPDX-License-Identifier: MIT
// The commands that report on the database: check gives a verdict, info
// the engine's figures; both as lines or, with --json, one JSON object.
#include "commands.h"

#include "command_line.h"
#include "command_support.h"
#include "database.h"
#include "json.h"
#include "output.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace {

// A file that is not a database of this library, or a damaged one, is
// the check's verdict, exit status 1; any other failure is its own.
[[noreturn]] void fail_verdict(const Failure &failure)
{
	if (failure.err == EINVAL)
		fail(exit_no, failure.name, failure.reason);
	if (failure.err == EIO)
		fail(exit_no, failure.name, std::string("damaged: ") + std::strerror(EIO));
	throw failure;
}

// The lines "name: value" of db_info's details, as name and value.
template <class Visit>
void for_each_detail(std::string_view details, Visit visit)
{
	while (!details.empty()) {
		size_t end = details.find('\n');
		std::string_view line = details.substr(0, end);
		details.remove_prefix(end == std::string_view::npos ? details.size() : end + 1);
		size_t colon = line.find(": ");
		if (colon == std::string_view::npos)
			visit(line, std::string_view());
		else
			visit(line.substr(0, colon), line.substr(colon + 2));
	}
}

// The records of an intact database; a Failure of status exit_no says
// what is wrong with one that is not.
uint64_t checked_records(const Invocation &invocation)
{
	std::unique_ptr<Database> db;
	try {
		db = std::make_unique<Database>(invocation.database, Database::Access::read, invocation.wait_seconds);
	} catch (const Failure &failure) {
		fail_verdict(failure);
	}
	if (int err = db->check())
		fail_verdict(Failure{exit_failure, db->name(), std::strerror(err), err});
	return db->info().records;
}

// An engine that keeps no file, such as etcd, has no file figures.
std::string info_json(const std::string &file, bool has_file, const struct db_info &info)
{
	JsonObject details;
	for_each_detail(
		info.details, [&](std::string_view name, std::string_view value) { details.add_figure(name, value); });
	JsonObject figures;
	figures.add("file", file).add("engine", info.engine).add("records", info.records);
	if (has_file)
		figures.add("file_bytes", info.file_bytes)
			.add("free_bytes", info.free_bytes)
			.add("page_size", uint64_t{info.page_size});
	return figures.add("journal_mode", info.journal_mode)
		       .add("format_version", int64_t{info.format_version})
		       .add("details", details)
		       .text() +
		"\n";
}

// The lines "name: value", each name as in info_json, the engine's
// details last.
std::string info_lines(const std::string &file, bool has_file, const struct db_info &info)
{
	std::string text = "file: " + escaped(file) + "\n";
	text += "engine: " + escaped(info.engine) + "\n";
	text += "records: " + std::to_string(info.records) + "\n";
	if (has_file) {
		text += "file_bytes: " + std::to_string(info.file_bytes) + "\n";
		text += "free_bytes: " + std::to_string(info.free_bytes) + "\n";
		text += "page_size: " + std::to_string(info.page_size) + "\n";
	}
	text += "journal_mode: " + escaped(info.journal_mode) + "\n";
	text += "format_version: " + std::to_string(info.format_version) + "\n";
	for_each_detail(info.details, [&](std::string_view name, std::string_view value) {
		text += escaped(name) + ": " + escaped(value) + "\n";
	});
	return text;
}

}  // namespace

// check --json writes its verdict as an object on standard output, with
// the exit status of the verdict and no message.
int run_check(const Invocation &invocation)
{
	const std::string &name = invocation.database.shown;
	uint64_t records;
	try {
		records = checked_records(invocation);
	} catch (const Failure &failure) {
		if (!invocation.json || failure.status != exit_no)
			throw;
		print(JsonObject()
				.add("file", failure.name)
				.add("intact", false)
				.add("problem", failure.reason)
				.text() +
			"\n");
		return exit_no;
	}
	if (invocation.json)
		print(JsonObject().add("file", name).add("intact", true).add("records", records).text() + "\n");
	else if (!invocation.quiet)
		print(escaped(name) + ": intact, " + plural(records, "record", "records") + "\n");
	return exit_ok;
}

int run_info(const Invocation &invocation)
{
	Database db(invocation.database, Database::Access::read, invocation.wait_seconds);
	struct db_info info = db.info();
	bool has_file = invocation.database.has_file;
	print(invocation.json ? info_json(db.name(), has_file, info) : info_lines(db.name(), has_file, info));
	return exit_ok;
}
