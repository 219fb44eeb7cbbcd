// SPDX-License-Identifier: MIT
// Calls one ndbm operation on the trivial handle a given number of times,
// so that callgrind can count the instructions each call spends in the
// adapter:  adapter_calls fetch|store|delete|firstkey|nextkey COUNT
#include "trivial_handle.h"

#include <ndbm.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

char key_bytes[16] = "key";
char data_bytes[100] = "data";

// Keeps the compiler from dropping a call whose result is never read.
volatile std::size_t sink;

void consume(datum d) noexcept
{
	sink = d.dsize;
}

}  // namespace

int main(int argc, char **argv)
{
	if (argc != 3) {
		std::fprintf(stderr, "usage: %s fetch|store|delete|firstkey|nextkey COUNT\n", argv[0]);
		return 2;
	}
	const char *op = argv[1];
	long count = std::atol(argv[2]);
	DBM *db = trivial_handle();
	datum key{key_bytes, sizeof key_bytes};
	datum data{data_bytes, sizeof data_bytes};
	if (std::strcmp(op, "fetch") == 0) {
		for (long i = 0; i < count; ++i)
			consume(dbm_fetch(db, key));
	} else if (std::strcmp(op, "store") == 0) {
		for (long i = 0; i < count; ++i)
			sink = static_cast<std::size_t>(dbm_store(db, key, data, DBM_REPLACE));
	} else if (std::strcmp(op, "delete") == 0) {
		for (long i = 0; i < count; ++i)
			sink = static_cast<std::size_t>(dbm_delete(db, key));
	} else if (std::strcmp(op, "firstkey") == 0) {
		for (long i = 0; i < count; ++i)
			consume(dbm_firstkey(db));
	} else if (std::strcmp(op, "nextkey") == 0) {
		for (long i = 0; i < count; ++i)
			consume(dbm_nextkey(db));
	} else {
		std::fprintf(stderr, "%s: unknown operation %s\n", argv[0], op);
		return 2;
	}
	return 0;
}
