// SPDX-License-Identifier: MIT
// The commands, in the order of the help text.  Each opens the database
// as it needs it, reads or changes it, and finishes it before it writes
// its last output: a command has succeeded only when its changes are
// durable.  What one that fails leaves is Database's undo.
#include "commands.h"

#include "command_line.h"
#include "database.h"
#include "database_files.h"
#include "input.h"
#include "output.h"
#include "progress.h"

#include <cerrno>
#include <exception>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace {

// How often a put looks again when another process created the database
// while the put built it.
constexpr int most_put_tries = 3;

Failure key_not_found(const Invocation &invocation, std::string_view key)
{
	return Failure{exit_no, invocation.database.shown, "key not found: " + escaped(key)};
}

[[noreturn]] void fail_interrupted(const Database &db, const char *command)
{
	fail(exit_failure, db.name(), std::string("interrupted; the ") + command + " stored nothing");
}

// The keys --prefix, --from and --before let through.  Keys come in byte
// order, so the walk ends at the first key past them all.
class KeyRange {
public:
	explicit KeyRange(const Invocation &invocation)
	{
		if (invocation.prefix)
			prefix_ = operand_bytes(invocation, *invocation.prefix);
		if (invocation.from)
			from_ = operand_bytes(invocation, *invocation.from);
		if (invocation.before)
			before_ = operand_bytes(invocation, *invocation.before);
	}

	bool holds(std::string_view key) const
	{
		return key.starts_with(prefix_) && (!from_ || key >= *from_) && !is_past(key);
	}

	bool is_past(std::string_view key) const
	{
		return (before_ && key >= *before_) || (key > prefix_ && !key.starts_with(prefix_));
	}

	// The first key the range may hold: no key below it does.
	std::string_view start() const
	{
		return from_ && *from_ > prefix_ ? std::string_view(*from_) : std::string_view(prefix_);
	}

private:
	std::string prefix_;
	std::optional<std::string> from_, before_;
};

// A file that is not a database of this library, or a damaged one, is
// the check's verdict, exit status 1; any other failure is its own.
[[noreturn]] void fail_verdict(const Failure &failure)
{
	if (failure.err == EINVAL || failure.err == EIO)
		fail(exit_no, failure.name,
			failure.err == EIO ? "damaged: " + failure.reason : failure.reason);
	throw failure;
}

// The file a dump is written to, which must not be one of the
// database's files: it would be replaced.
std::string output_operand(const Invocation &invocation)
{
	std::string operand = invocation.operands.empty() ? "-" : invocation.operands[0];
	if (operand != "-")
		refuse_database_file(invocation.database, operand);
	return operand;
}

// What salvage hands each record to: a line of the dump, after its
// comment line, which comes first only once the salvage has begun.  The
// library calls it, so that nothing may escape it; what would is kept
// for the command to throw.
class SalvagedRecords {
public:
	SalvagedRecords(Output &out, Progress &progress) : out_(out), progress_(progress) {}

	static int take(void *context, const DBT *key, const DBT *data) noexcept
	{
		auto &self = *static_cast<SalvagedRecords *>(context);
		try {
			if (StopRequest::came())
				fail(exit_failure, "salvage", "interrupted; the output was not written");
			if (self.records_ == 0)
				self.begin();
			self.line_.clear();
			append_record_line(self.line_, bytes_of(*key), bytes_of(*data));
			self.out_.write(self.line_);
			self.progress_.update(++self.records_, 0);
			return 0;
		} catch (...) {
			self.failure_ = std::current_exception();
			return 1;
		}
	}

	// Throws what stopped take, if anything did.
	void rethrow() const
	{
		if (failure_)
			std::rethrow_exception(failure_);
	}

	// Ends the dump: its comment line alone, when no record came.
	void finish()
	{
		if (records_ == 0)
			begin();
		out_.finish();
	}

private:
	void begin() { out_.write(dump_header); }

	static std::string_view bytes_of(const DBT &dbt)
	{
		return std::string_view(static_cast<const char *>(dbt.data), dbt.size);
	}

	Output &out_;
	Progress &progress_;
	std::string line_;
	uint64_t records_ = 0;
	std::exception_ptr failure_;
};

std::string plural(uint64_t count, const char *one, const char *many)
{
	return std::to_string(count) + " " + (count == 1 ? one : many);
}

void print(const std::string &text)
{
	Output out;
	out.write(text);
	out.finish();
}

}  // namespace

// To a pipe or a file the data goes byte for byte; to a terminal it is
// escaped, so that no byte of it can drive the terminal.  One key's data
// ends with a newline only on a terminal, several keys' data each.  With
// --dump each record found is a line of a dump, which frames any bytes.
int run_get(const Invocation &invocation)
{
	Database db(invocation.database, Database::Access::read, invocation.wait_seconds);
	Output out;
	bool terminal = out.is_terminal();
	bool several = invocation.operands.size() > 1;
	int status = exit_ok;
	std::string shown;
	if (invocation.dump)
		out.write(dump_header);
	for (const std::string &operand : invocation.operands) {
		std::string key = operand_bytes(invocation, operand);
		std::optional<std::string_view> data = db.fetch(key);
		if (!data) {
			report(key_not_found(invocation, key));
			status = exit_no;
			continue;
		}
		shown.clear();
		if (invocation.dump) {
			append_record_line(shown, key, *data);
			out.write(shown);
			continue;
		}
		if (terminal) {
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

// Several keys are deleted in one group, so that a failure deletes none
// of them; a key that holds no record is reported, and the others are
// deleted.
int run_delete(const Invocation &invocation)
{
	Database db(invocation.database, Database::Access::write, invocation.wait_seconds);
	if (invocation.operands.size() > 1)
		db.begin_group();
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
	KeyRange range(invocation);
	Database db(invocation.database, Database::Access::read, invocation.wait_seconds);
	Output out;
	bool raw = invocation.null_terminated && !out.is_terminal();
	char end = invocation.null_terminated ? '\0' : '\n';
	std::string line;
	db.for_each_key_from(range.start(), [&](std::string_view key) {
		if (range.is_past(key))
			return false;
		if (!range.holds(key))
			return true;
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

int run_dump(const Invocation &invocation)
{
	std::string output = output_operand(invocation);
	Database db(invocation.database, Database::Access::read, invocation.wait_seconds);
	Output out(output);
	Progress progress("dumping", "dumped", 0, out.is_terminal(), invocation.quiet);
	out.write(dump_header);
	std::string line;
	uint64_t records = 0;
	db.for_each([&](std::string_view key, std::string_view data) {
		line.clear();
		append_record_line(line, key, data);
		out.write(line);
		progress.update(++records, 0);
		return true;
	});
	out.finish();
	progress.finish(records);
	return exit_ok;
}

// Salvage opens nothing for writing: the library reads the database's
// files itself, past what an open refuses.  Exit status 1 says that
// something could not be read.
int run_salvage(const Invocation &invocation)
{
	const DatabaseName &name = invocation.database;
	StopRequest stop;
	Output out(output_operand(invocation));
	Progress progress("salvaging", "salvaged", 0, out.is_terminal(), invocation.quiet);
	SalvagedRecords records(out, progress);
	struct db_salvage_report report;
	int status = db_salvage(name.ndbm.c_str(), SalvagedRecords::take, &records, &report);
	int err = errno;
	records.rethrow();
	if (status != 0 && err == ENOTSUP)
		fail(exit_failure, name.shown, "the " + escaped(name.engine) +
			" engine cannot salvage a database; dump reads what it can");
	if (status != 0)
		fail_to_find(name, err);
	records.finish();
	bool whole = report.records_unreadable == 0 && report.pages_unreadable == 0;
	if (!invocation.quiet)
		note(name.shown, "salvaged " + plural(report.records, "record", "records") +
			(whole ? "; nothing was unreadable"
			       : "; " + plural(report.records_unreadable, "record", "records") + " and " +
					plural(report.pages_unreadable, "page", "pages") + " could not be read"));
	return whole ? exit_ok : exit_no;
}

// A load is one group, committed before success is reported, so that it
// stores every record or, on any error or a stop request, none.  Into a
// database that does not exist it builds one staged, which takes the
// name only with every record; when another process created the
// database meanwhile, the load stores nothing.
int run_load(const Invocation &invocation)
{
	Input input(invocation.operands.empty() ? "-" : invocation.operands[0]);
	StopRequest stop;
	Database db(invocation.database, Database::Access::write_or_create, invocation.wait_seconds);
	db.begin_group();
	Progress progress("loading", "loaded", input.size_left(), false, invocation.quiet);
	Record record;
	uint64_t records = 0;
	for (;;) {
		bool more;
		try {
			more = next_record(input, record);
		} catch (const Failure &) {
			if (StopRequest::came())
				fail_interrupted(db, "load");
			throw;
		}
		if (StopRequest::came())
			fail_interrupted(db, "load");
		if (!more)
			break;
		try {
			db.store(record.key, record.data, Database::Store::replace);
		} catch (Failure &failure) {
			failure.reason = "line " + std::to_string(input.line_number()) + ": " + failure.reason +
					 "; the load stored nothing";
			throw;
		}
		progress.update(++records, input.bytes_read());
	}
	if (!db.finish())
		fail(exit_failure, db.name(),
			"another process created the database while the load built it; the load stored nothing");
	progress.finish(records);
	return exit_ok;
}

// The source is read in one snapshot, a read group where its engine has
// them, so that the copy is one snapshot of it; the copy is built staged
// and takes its name only whole.
int run_copy(const Invocation &invocation)
{
	DatabaseName destination = database_name(invocation.operands[0]);
	StopRequest stop;
	std::optional<Database> source;
	try {
		source.emplace(invocation.database,
			invocation.read_only ? Database::Access::snapshot_read_only : Database::Access::snapshot,
			invocation.wait_seconds);
	} catch (Failure &failure) {
		if (invocation.read_only && failure.err == EPERM)
			fail_usage("the " + escaped(invocation.database.engine) +
				   " engine has no read groups: copy reads its database in a write group, which "
				   "needs it open for writing; --read-only refuses it");
		throw;
	}
	std::optional<Database> copy;
	try {
		copy.emplace(destination, Database::Access::staged_new, invocation.wait_seconds);
	} catch (Failure &failure) {
		if (failure.err == ENOTSUP)
			failure.reason = "the " + escaped(destination.engine) +
				" engine cannot build a database out of sight, and copy makes none that can be "
				"seen half made";
		throw;
	}
	copy->begin_group();
	Progress progress("copying", "copied", 0, false, invocation.quiet);
	uint64_t records = 0;
	source->for_each([&](std::string_view key, std::string_view data) {
		if (StopRequest::came())
			fail(exit_failure, copy->name(), "interrupted; the copy was not made");
		copy->store(key, data, Database::Store::replace);
		progress.update(++records, 0);
		return true;
	});
	if (!copy->finish())
		fail(exit_failure, copy->name(),
			"another process created the database while the copy built it; the copy was not made");
	progress.finish(records);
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
		print(escaped(db.name()) + ": " + std::to_string(before) + " bytes before, " +
			std::to_string(after) + " after\n");
	return exit_ok;
}

namespace {

// One JSON object, its members in the order they were added.
class JsonObject {
public:
	JsonObject &add(std::string_view name, std::string_view text)
	{
		start(name);
		append_json_string(members_, text);
		return *this;
	}
	// Not the overload of bool, which a pointer would otherwise take.
	JsonObject &add(std::string_view name, const char *text) { return add(name, std::string_view(text)); }
	JsonObject &add(std::string_view name, uint64_t number)
	{
		start(name);
		members_ += std::to_string(number);
		return *this;
	}
	JsonObject &add(std::string_view name, int64_t number)
	{
		start(name);
		members_ += std::to_string(number);
		return *this;
	}
	JsonObject &add(std::string_view name, bool truth)
	{
		start(name);
		members_ += truth ? "true" : "false";
		return *this;
	}
	JsonObject &add(std::string_view name, const JsonObject &object)
	{
		start(name);
		members_ += object.text();
		return *this;
	}
	std::string text() const { return "{" + members_ + "}"; }

private:
	void start(std::string_view name)
	{
		if (!members_.empty())
			members_ += ",";
		append_json_string(members_, name);
		members_ += ":";
	}

	std::string members_;
};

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
		db = std::make_unique<Database>(invocation.database, Database::Access::read,
			invocation.wait_seconds);
	} catch (const Failure &failure) {
		fail_verdict(failure);
	}
	if (int err = db->check())
		fail_verdict(Failure{exit_failure, db->name(), std::strerror(err), err});
	return db->info().records;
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
		print(JsonObject().add("file", failure.name).add("intact", false)
				.add("problem", failure.reason).text() + "\n");
		return exit_no;
	}
	if (invocation.json)
		print(JsonObject().add("file", name).add("intact", true).add("records", records).text() + "\n");
	else if (!invocation.quiet)
		print(escaped(name) + ": intact, " + std::to_string(records) +
			(records == 1 ? " record\n" : " records\n"));
	return exit_ok;
}

int run_info(const Invocation &invocation)
{
	Database db(invocation.database, Database::Access::read, invocation.wait_seconds);
	struct db_info info = db.info();
	if (invocation.json) {
		JsonObject details;
		for_each_detail(info.details, [&](std::string_view name, std::string_view value) {
			details.add(name, value);
		});
		print(JsonObject()
				.add("file", db.name())
				.add("engine", info.engine)
				.add("records", info.records)
				.add("file_bytes", info.file_bytes)
				.add("free_bytes", info.free_bytes)
				.add("page_size", uint64_t{info.page_size})
				.add("journal_mode", info.journal_mode)
				.add("format_version", int64_t{info.format_version})
				.add("details", details)
				.text() +
			"\n");
		return exit_ok;
	}
	std::string text = "file: " + escaped(db.name()) + "\n";
	text += "engine: " + escaped(info.engine) + "\n";
	text += "records: " + std::to_string(info.records) + "\n";
	text += "file bytes: " + std::to_string(info.file_bytes) + "\n";
	text += "free bytes: " + std::to_string(info.free_bytes) + "\n";
	text += "page size: " + std::to_string(info.page_size) + "\n";
	text += "journal mode: " + escaped(info.journal_mode) + "\n";
	text += "format version: " + std::to_string(info.format_version) + "\n";
	for_each_detail(info.details, [&](std::string_view name, std::string_view value) {
		text += escaped(name) + ": " + escaped(value) + "\n";
	});
	print(text);
	return exit_ok;
}
