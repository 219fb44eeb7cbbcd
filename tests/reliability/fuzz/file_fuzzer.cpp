// SPDX-License-Identifier: MIT
// Files made by the fuzzer, salvaged as they lie, then opened by their
// plain name and used as databases of the engine that recognises them.
// The first byte
// chooses how to open them and whether a log comes with the database:
//   bit 0  read-write, else read-only
//   bit 1  with O_CREAT
//   bit 2  the next two bytes give the length of the database file, and
//          what follows it is its log
#include "../probe.h"
#include "scratch_file.h"

#include <ndbm/db.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>

namespace {

int count_record(void *context, const DBT *, const DBT *)
{
	++*static_cast<uint64_t *>(context);
	return 0;
}

// Salvage takes any bytes: it refuses them as no database of this
// library (or as one of an engine without salvage, LMDB's), or hands on
// what it can read and reports as many.
void salvage_as_they_lie(const std::string &file)
{
	db_salvage_report report{};
	uint64_t handed_on = 0;
	if (db_salvage(file.c_str(), count_record, &handed_on, &report) != 0) {
		if (errno != EINVAL && errno != ENOTSUP)
			report_and_abort(std::string("db_salvage failed: ") + std::strerror(errno));
	} else if (report.records != handed_on) {
		report_and_abort("db_salvage reported other than the records it handed on");
	}
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	const std::string &file = fresh_scratch_database();
	uint8_t how = data[0];
	std::string rest(reinterpret_cast<const char *>(data) + 1, size - 1);
	if ((how & 4) != 0 && rest.size() >= 2) {
		size_t length = static_cast<uint8_t>(rest[0]) | size_t(static_cast<uint8_t>(rest[1])) << 8;
		rest.erase(0, 2);
		length = std::min(length, rest.size());
		write_scratch_file(".db", rest.substr(0, length));
		write_scratch_file(".db-wal", rest.substr(length));
	} else {
		write_scratch_file(".db", rest);
	}
	salvage_as_they_lie(file);
	int flags = ((how & 1) != 0 ? O_RDWR : O_RDONLY) | ((how & 2) != 0 ? O_CREAT : 0);
	ProbeFigures figures;
	// EINVAL for no database of this library, EIO for a damaged one, EPERM
	// for a write on a read-only handle; EACCES for a read-only open of a
	// file without this library's mark beside a log with frames and no
	// index, which it could read only by making the index; and ENOMEM,
	// which SQLite answers for a cell that claims gigabytes, as it does
	// for a real shortage.
	std::string problem = probe_database(
		file, flags, {"k", "", std::string(1, '\0')}, {EINVAL, EIO, EPERM, EACCES, ENOMEM}, figures);
	if (!problem.empty())
		report_and_abort(problem);
	return 0;
}
