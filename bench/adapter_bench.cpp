// SPDX-License-Identifier: MIT
// Each ndbm operation beside a direct call of the slot it makes, on the
// same in-process handle, in one run: the trivial handle shows the
// adapter's own cost, the table handle its share of a call that works.
#include "table_handle.h"
#include "trivial_handle.h"

#include <ndbm.h>

#include <benchmark/benchmark.h>

#include <array>
#include <string>

namespace {

char data_bytes[100] = "data";

datum datum_of(const DBT &dbt) noexcept
{
	return datum{dbt.data, dbt.size};
}

void ndbm_fetch(DB *db, datum key)
{
	benchmark::DoNotOptimize(dbm_fetch(db, key));
}

void slot_fetch(DB *db, datum key)
{
	DBT k{key.dptr, key.dsize};
	DBT data;
	// Both the status and the record filled in through data are kept observable, so the compiler
	// can drop neither.
	benchmark::DoNotOptimize(db->get(db, &k, &data, 0));
	benchmark::DoNotOptimize(data);
}

void ndbm_store(DB *db, datum key)
{
	benchmark::DoNotOptimize(dbm_store(db, key, datum{data_bytes, sizeof data_bytes}, DBM_REPLACE));
}

void slot_store(DB *db, datum key)
{
	DBT k{key.dptr, key.dsize};
	DBT data{data_bytes, sizeof data_bytes};
	benchmark::DoNotOptimize(db->put(db, &k, &data, 0));
}

void ndbm_delete(DB *db, datum key)
{
	benchmark::DoNotOptimize(dbm_delete(db, key));
}

void slot_delete(DB *db, datum key)
{
	DBT k{key.dptr, key.dsize};
	benchmark::DoNotOptimize(db->del(db, &k, 0));
}

void ndbm_firstkey(DB *db, datum)
{
	benchmark::DoNotOptimize(dbm_firstkey(db));
}

void slot_firstkey(DB *db, datum)
{
	DBT key, data;
	benchmark::DoNotOptimize(db->seq(db, &key, &data, DB_SEQ_FIRST));
	benchmark::DoNotOptimize(key);
}

// A walk that reaches the end starts again, on both paths alike.
void ndbm_nextkey(DB *db, datum)
{
	datum key = dbm_nextkey(db);
	benchmark::DoNotOptimize(key);
}

// No first-key call comes before it, here or in run_calls, so the walk goes on from where the
// handle stands.
void slot_nextkey(DB *db, datum)
{
	DBT key, data;
	benchmark::DoNotOptimize(db->seq(db, &key, &data, DB_SEQ_NEXT));
	benchmark::DoNotOptimize(key);
}

using Call = void (*)(DB *, datum);

// The library may call this several times for one benchmark while it settles the iteration count,
// so handle() runs again each time, and its result is not closed here.
void run_calls(benchmark::State &state, DB *(*handle)(), Call call)
{
	DB *db = handle();
	// Hides the pointer's origin from the optimiser, which could otherwise resolve the slot calls
	// at compile time.
	benchmark::DoNotOptimize(db);
	std::array<datum, table_records> keys;
	// Keys are made before the timed loop, numbered 0, 389, 778 and so on, so neither path is
	// charged for making them.
	for (std::size_t i = 0; i < keys.size(); ++i)
		keys[i] = datum_of(table_key(i * 389));
	std::size_t i = 0;
	for (auto _ : state) {
		call(db, keys[i]);
		i = (i + 1) % keys.size();
	}
}

struct Operation {
	const char *name;
	Call through_ndbm;
	Call through_slot;
};

const Operation operations[] = {
	{"fetch", ndbm_fetch, slot_fetch},
	{"store", ndbm_store, slot_store},
	{"delete", ndbm_delete, slot_delete},
	{"firstkey", ndbm_firstkey, slot_firstkey},
	{"nextkey", ndbm_nextkey, slot_nextkey},
};

struct Handle {
	const char *name;
	DB *(*make)();
};

const Handle handles[] = {{"trivial", trivial_handle}, {"table", table_handle}};

}  // namespace

int main(int argc, char **argv)
{
	for (const Handle &h : handles)
		for (const Operation &op : operations) {
			std::string name = std::string(op.name) + "/" + h.name;
			// Registers the two paths side by side, for example fetch/trivial/ndbm and then
			// fetch/trivial/slot, with the same handle maker.
			benchmark::RegisterBenchmark((name + "/ndbm").c_str(), run_calls, h.make, op.through_ndbm);
			benchmark::RegisterBenchmark((name + "/slot").c_str(), run_calls, h.make, op.through_slot);
		}
	benchmark::Initialize(&argc, argv);
	// Initialize takes its own flags out of argv, so whatever is left is unknown and ends the run
	// with status 1.
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}
