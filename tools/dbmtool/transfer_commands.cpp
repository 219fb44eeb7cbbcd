// SPDX-License-Identifier: MIT
// The commands that move records in bulk: dump and salvage write them
// out, load reads them in, copy moves them into a new database.  Each
// shows its progress while it works (progress.h); load and copy store
// all of their records or none.
#include "commands.h"

#include "command_line.h"
#include "command_support.h"
#include "database.h"
#include "input.h"
#include "key_walk.h"
#include "output.h"
#include "progress.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace {

// What salvage hands each record to: a line of the dump, after its
// comment line, which comes first only once the salvage has begun.  The
// library calls it, so that nothing may escape it; what would is kept
// for the command to throw.
class SalvagedRecords {
public:
	SalvagedRecords(Output &out, Progress &progress) : out_(out), lines_(out, false), progress_(progress) {}

	static int take(void *context, const DBT *key, const DBT *data) noexcept
	{
		auto &self = *static_cast<SalvagedRecords *>(context);
		try {
			if (StopRequest::came())
				fail(exit_failure, "salvage", "interrupted; the output was not written");
			if (self.records_ == 0)
				self.lines_.begin();
			self.lines_.write(bytes_of(*key), bytes_of(*data));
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
			lines_.begin();
		out_.finish();
	}

private:
	static std::string_view bytes_of(const DBT &dbt)
	{
		return std::string_view(static_cast<const char *>(dbt.data), dbt.size);
	}

	Output &out_;
	RecordLines lines_;
	Progress &progress_;
	uint64_t records_ = 0;
	std::exception_ptr failure_;
};

// A plain name given to copy names a database of the source's engine
// where that engine keeps its databases in files named as a plain name
// names them (LMDB's lmdb://PATH for PATH): the copy of an LMDB database
// is an LMDB database.  A name that says its engine is taken as it is.
DatabaseName copy_destination(const DatabaseName &source, const std::string &given)
{
	DatabaseName plain = database_name(given);
	if (!plain.has_file || given.find("://") != std::string::npos || source.engine == plain.engine)
		return plain;
	DatabaseName of_source = database_name(source.engine + "://" + plain.ndbm);
	return of_source.has_file && of_source.shown == plain.shown ? of_source : plain;
}

// The next record of the load's input; false at its end.  A stop
// request that ended a read is the load's interruption.
bool next_loaded(Input &input, Record &record, const Database &db)
{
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
	return more;
}

}  // namespace

int run_dump(const Invocation &invocation)
{
	std::string output = output_operand(invocation);
	Database db(invocation.database, Database::Access::read, invocation.wait_seconds);
	Output out(output);
	Progress progress("dumping", "dumped", 0, out.is_terminal(), invocation.quiet);
	RecordLines lines(out, invocation.json);
	lines.begin();
	uint64_t records = 0;
	KeyWalk(invocation).records(db, [&](std::string_view key, std::string_view data) {
		lines.write(key, data);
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
		fail(exit_failure, name.shown,
			"the " + escaped(name.engine) + " engine cannot salvage a database; dump reads what it can");
	if (status != 0)
		fail_to_find(name, err);
	records.finish();
	bool whole = report.records_unreadable == 0 && report.pages_unreadable == 0;
	if (!invocation.quiet)
		note(name.shown,
			"salvaged " + plural(report.records, "record", "records") +
				(whole ? "; nothing was unreadable"
				       : "; " + plural(report.records_unreadable, "record", "records") + " and " +
							plural(report.pages_unreadable, "page", "pages") +
							" could not be read"));
	return whole ? exit_ok : exit_no;
}

// A load is one group, committed before success is reported, so that it
// stores every record or, on any error or a stop request, none.  Into a
// database that does not exist it builds one staged, which takes the
// name only with every record; when another process created the
// database meanwhile, the load stores nothing.  With --insert a record
// whose key holds one already is skipped, and counted.  With --replace it
// builds a new database staged, of the dump's records alone, which
// replaces the name's in one step.
int run_load(const Invocation &invocation)
{
	Input input(invocation.operands.empty() ? "-" : invocation.operands[0]);
	StopRequest stop;
	Database db(invocation.database,
		invocation.replace ? Database::Access::staged_replacing : Database::Access::write_or_create,
		invocation.wait_seconds);
	db.begin_group();
	Progress progress("loading", "loaded", input.size_left(), false, invocation.quiet);
	Database::Store mode = invocation.insert ? Database::Store::insert : Database::Store::replace;
	Record record;
	uint64_t records = 0, skipped = 0;
	while (next_loaded(input, record, db)) {
		try {
			if (!db.store(record.key, record.data, mode))
				skipped++;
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
	if (invocation.insert && !invocation.quiet)
		note(db.name(),
			"stored " + plural(records - skipped, "record", "records") + ", skipped " +
				plural(skipped, "record", "records") + " whose key held one");
	return exit_ok;
}

// The source is read in one snapshot, a read group where its engine has
// them, so that the copy is one snapshot of it; the copy is built staged
// and takes its name only whole, replacing the database there with
// --replace.
int run_copy(const Invocation &invocation)
{
	DatabaseName destination = copy_destination(invocation.database, invocation.operands[0]);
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
		copy.emplace(destination,
			invocation.replace ? Database::Access::staged_replacing : Database::Access::staged_new,
			invocation.wait_seconds);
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
