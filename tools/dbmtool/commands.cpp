// SPDX-License-Identifier: MIT
// The commands on records and on the database whole, in the order of
// the help text; dump, load, copy and salvage are in
// transfer_commands.cpp, check and info in report_commands.cpp.  Each
// opens the database as it needs it, reads or changes it, and finishes
// it before it writes its last output: a command has succeeded only when
// its changes are durable.  What one that fails leaves is Database's
// undo.
#include "commands.h"

#include "command_line.h"
#include "command_support.h"
#include "database.h"
#include "input.h"
#include "key_walk.h"
#include "output.h"
#include "progress.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

// How often a put looks again when another process created the database
// while the put built it.
constexpr int most_put_tries = 3;

// get of KEYs: to a pipe or a file the data goes byte for byte; to a
// terminal it is escaped, so that no byte of it can drive the terminal.
// One key's data ends with a newline only on a terminal, several keys'
// data each.  With --dump or --json each record found is a line that
// frames any bytes.
int get_keys(const Invocation &invocation, Database &db, Output &out)
{
	bool terminal = out.is_terminal();
	bool several = invocation.operands.size() > 1;
	bool framed = invocation.dump || invocation.json;
	RecordLines lines(out, invocation.json);
	int status = exit_ok;
	std::string shown;
	if (framed)
		lines.begin();
	for (const std::string &operand : invocation.operands) {
		std::string key = operand_bytes(invocation, operand);
		std::optional<std::string_view> data = db.fetch(key);
		if (!data) {
			report(key_not_found(invocation, key));
			status = exit_no;
		} else if (framed) {
			lines.write(key, *data);
		} else if (terminal) {
			shown.clear();
			append_for_terminal(shown, *data);
			out.write(shown + "\n");
		} else {
			out.write(*data);
			if (several)
				out.write("\n");
		}
	}
	return status;
}

// delete --prefix: the keys are read inside the group that deletes them,
// so that the group deletes every record of the prefix or none.
uint64_t delete_prefix(const Invocation &invocation, Database &db)
{
	std::vector<std::string> keys;
	KeyWalk(invocation).keys(db, [&](std::string_view key) {
		keys.emplace_back(key);
		return true;
	});
	for (const std::string &key : keys)
		db.remove(key);
	return keys.size();
}

}  // namespace

// get of a range writes each of its records as get --dump or --json
// writes one.
int run_get(const Invocation &invocation)
{
	Database db(invocation.database, Database::Access::read, invocation.wait_seconds);
	Output out;
	int status = exit_ok;
	if (invocation.has_range()) {
		RecordLines lines(out, invocation.json);
		lines.begin();
		KeyWalk(invocation).records(db, [&](std::string_view key, std::string_view data) {
			lines.write(key, data);
			return true;
		});
	} else {
		status = get_keys(invocation, db, out);
	}
	out.finish();
	return status;
}

int run_exists(const Invocation &invocation)
{
	Database db(invocation.database, Database::Access::read, invocation.wait_seconds);
	for (const std::string &operand : invocation.operands)
		if (!db.fetch(operand_bytes(invocation, operand)))
			return exit_no;
	return exit_ok;
}

// A put into a database that does not exist builds it staged and
// publishes it with the record; when another process created it
// meanwhile, the put stores into that one instead.  Into one that exists
// the store commits alone, and the close makes it durable.
int run_put(const Invocation &invocation)
{
	std::string key = operand_bytes(invocation, invocation.operands[0]);
	const std::string &data_operand = invocation.operands[1];
	std::string data = data_operand == "-" ? Input().read_all() : operand_bytes(invocation, data_operand);
	Database::Store mode = invocation.insert ? Database::Store::insert : Database::Store::replace;
	StopRequest stop;
	for (int tries = 1;; tries++) {
		Database db(invocation.database, Database::Access::write_or_create, invocation.wait_seconds);
		if (StopRequest::came() && db.staged())
			fail_interrupted(db, "put");
		if (!db.store(key, data, mode))
			fail(exit_no, db.name(), "key exists: " + escaped(key));
		if (StopRequest::came() && db.staged())
			fail_interrupted(db, "put");
		if (db.finish())
			return exit_ok;
		if (tries == most_put_tries)
			fail_errno(db.name(), EEXIST);
	}
}

// Several keys, or a prefix's, are deleted in one group, so that a
// failure deletes none of them; a key that holds no record is reported,
// and the others are deleted.
int run_delete(const Invocation &invocation)
{
	Database db(invocation.database, Database::Access::write, invocation.wait_seconds);
	if (invocation.operands.size() > 1 || invocation.prefix)
		db.begin_group();
	if (invocation.prefix) {
		uint64_t deleted = delete_prefix(invocation, db);
		db.close();
		if (!invocation.quiet)
			note(db.name(), "deleted " + plural(deleted, "record", "records"));
		return exit_ok;
	}
	int status = exit_ok;
	for (const std::string &operand : invocation.operands) {
		std::string key = operand_bytes(invocation, operand);
		if (!db.remove(key)) {
			report(key_not_found(invocation, key));
			status = exit_no;
		}
	}
	db.close();
	return status;
}

// With -0 each key is written as it is, and a NUL byte ends it, but to a
// terminal, where it is escaped; a key that holds a NUL byte cannot be
// framed so.
int run_keys(const Invocation &invocation)
{
	Database db(invocation.database, Database::Access::read, invocation.wait_seconds);
	Output out;
	bool raw = invocation.null_terminated && !out.is_terminal();
	char end = invocation.null_terminated ? '\0' : '\n';
	std::string line;
	KeyWalk(invocation).keys(db, [&](std::string_view key) {
		if (raw && key.find('\0') != std::string_view::npos)
			fail(exit_failure, db.name(),
				"key " + escaped(key) + " holds a NUL byte, which -0 cannot end; list it without -0");
		line.clear();
		if (raw)
			line.assign(key);
		else
			append_escaped(line, key);
		line += end;
		out.write(line);
		return true;
	});
	out.finish();
	return exit_ok;
}

int run_count(const Invocation &invocation)
{
	Database db(invocation.database, Database::Access::read, invocation.wait_seconds);
	print(std::to_string(db.record_count()) + "\n");
	return exit_ok;
}

int run_create(const Invocation &invocation)
{
	Database db(invocation.database, Database::Access::create_new, invocation.wait_seconds);
	db.close();
	return exit_ok;
}

int run_compact(const Invocation &invocation)
{
	Database db(invocation.database, Database::Access::write, invocation.wait_seconds);
	uint64_t before = db.info().file_bytes;
	db.compact();
	uint64_t after = db.info().file_bytes;
	db.close();
	if (!invocation.quiet)
		print(escaped(db.name()) + ": " + std::to_string(before) + " bytes before, " + std::to_string(after) +
			" after\n");
	return exit_ok;
}
