// SPDX-License-Identifier: MIT
// Counts the heap allocations of a million calls of each ndbm operation
// on the in-process handles, and prints one line per operation and
// handle: operation, handle, calls, allocations; then the same for a
// control that allocates once a call.
#include "allocation_counter.h"
#include "table_handle.h"
#include "trivial_handle.h"

#include <ndbm.h>

#include <cstdio>
#include <new>

namespace {

constexpr long calls = 1000000;

char data_bytes[100] = "data";
volatile std::size_t sink;

datum key_at(long i) noexcept
{
	DBT k = table_key(static_cast<std::size_t>(i));
	return datum{k.data, k.size};
}

void fetch(DBM *db, long i)
{
	sink = dbm_fetch(db, key_at(i)).dsize;
}

void store(DBM *db, long i)
{
	sink = static_cast<std::size_t>(dbm_store(db, key_at(i), datum{data_bytes, sizeof data_bytes}, DBM_REPLACE));
}

void remove(DBM *db, long i)
{
	sink = static_cast<std::size_t>(dbm_delete(db, key_at(i)));
}

void firstkey(DBM *db, long)
{
	sink = dbm_firstkey(db).dsize;
}

void nextkey(DBM *db, long)
{
	sink = dbm_nextkey(db).dsize;
}

struct Operation {
	const char *name;
	void (*call)(DBM *, long);
};

const Operation operations[] = {
	{"fetch", fetch},
	{"store", store},
	{"delete", remove},
	{"firstkey", firstkey},
	{"nextkey", nextkey},
};

struct Handle {
	const char *name;
	DB *(*make)();
};

const Handle handles[] = {{"trivial", trivial_handle}, {"table", table_handle}};

// One heap allocation a call, to show that the counter sees them.  A call
// of operator new itself, unlike a new-expression, is never elided.
void control(DBM *, long i)
{
	void *volatile bytes = ::operator new(64 + static_cast<std::size_t>(i % 2));
	::operator delete(bytes);
}

}  // namespace

int main()
{
	for (const Handle &h : handles)
		for (const Operation &op : operations) {
			DBM *db = h.make();
			unsigned long allocations;
			{
				AllocationCounter counter;
				for (long i = 0; i < calls; ++i)
					op.call(db, i);
				allocations = counter.count();
			}
			std::printf("%s\t%s\t%ld\t%lu\n", op.name, h.name, calls, allocations);
		}
	unsigned long allocations;
	{
		AllocationCounter counter;
		for (long i = 0; i < calls; ++i)
			control(nullptr, i);
		allocations = counter.count();
	}
	std::printf("control\toperator-new\t%ld\t%lu\n", calls, allocations);
	return 0;
}
