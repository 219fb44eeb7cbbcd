// SPDX-License-Identifier: MIT
#include <ndbm.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <type_traits>

extern "C" const size_t ndbm_c_layout[];

static_assert(std::is_same_v<std::underlying_type_t<DBTYPE>, unsigned int>);
static_assert(std::is_same_v<DBM, DB>);
static_assert(DB_BTREE == 0 && DB_HASH == 1 && DB_RECNO == 2);
static_assert(DB_SEQ_FIRST == 3 && DB_SEQ_NEXT == 7 && DB_PUT_NOOVERWRITE == 8);
static_assert(DBM_INSERT == 0 && DBM_REPLACE != 0);

// datum and DBT: separate types with the same fields, of the same types,
// in the same order; the C compiler's view of them is compared below.
static_assert(!std::is_same_v<datum, DBT>);
static_assert(std::is_same_v<decltype(datum::dptr), decltype(DBT::data)>);
static_assert(std::is_same_v<decltype(datum::dsize), decltype(DBT::size)>);
static_assert(offsetof(datum, dptr) == offsetof(DBT, data) && offsetof(datum, dsize) == offsetof(DBT, size));
static_assert(sizeof(datum) == sizeof(DBT));

TEST(Layout, CAndCxxAgreeOnEveryField)
{
	const size_t cxx_layout[] = {
		sizeof(datum),
		offsetof(datum, dptr),
		offsetof(datum, dsize),
		sizeof(DBT),
		offsetof(DBT, data),
		offsetof(DBT, size),
		sizeof(DBTYPE),
		sizeof(DB),
		offsetof(DB, type),
		offsetof(DB, close),
		offsetof(DB, del),
		offsetof(DB, get),
		offsetof(DB, put),
		offsetof(DB, seq),
		offsetof(DB, sync),
		offsetof(DB, internal),
		offsetof(DB, fd),
	};
	for (size_t i = 0; i < std::size(cxx_layout); i++)
		EXPECT_EQ(ndbm_c_layout[i], cxx_layout[i]) << "entry " << i;
}
