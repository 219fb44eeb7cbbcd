// SPDX-License-Identifier: MIT
#include "scripted_db.h"

#include <ndbm.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

namespace {

// Checks how the dbm_ record calls become calls on a handle's function slots, and how a slot's
// status becomes the caller's result. Each row of a table scripts one slot's status and output;
// the parameterised test makes a single call, then compares both the recorded SlotCall and the
// returned value with the row. Keys and data are compared by pointer as well as by size, so a copy
// made on the way would fail. The Datum tests cover handle types, empty keys and data, and which
// of seq's two outputs is handed back.
enum class Op { fetch, store, del, firstkey, nextkey };

struct Case {
	const char *name;
	Op op;
	int mode;         // dbm_store's flags
	int status;       // what the slot returns
	bool writes_key;  // seq writes its key record before returning status
	// expected
	SlotCall::Slot slot;
	unsigned int flags;
	int result;    // int result of store and delete
	bool found;    // datum result has the slot's pointer
	// Checked apart from found, because a failed firstkey or nextkey returns a null pointer but
	// keeps the size the slot wrote: firstkey_error_sized expects null with size 9,
	// firstkey_error_unsized null with 0.
	size_t dsize;  // datum result's size
};

char key_bytes[] = "caller key";
char data_bytes[] = "caller data";
char slot_key[] = "slot key!";
char slot_data[] = "slot data";

// The sizes leave out the terminating NUL: "caller key" is 10 characters, "caller data" 11.
const datum key = {key_bytes, 10};
const datum data = {data_bytes, 11};
// Both slot strings are 9 long, so only the pointer comparison tells a returned key from returned
// data.
const size_t slot_key_size = 9;
const size_t slot_data_size = 9;

// The rows fix a different mapping for each operation. Fetch turns any non-zero status into an
// empty datum. Store passes the status through unchanged, and a mode other than DBM_INSERT, even
// INT_MIN, gives flags 0. Delete folds every non-zero status into -1, so the slot's 1 for a
// missing key becomes -1.
const Case cases[] = {
	{"fetch_found", Op::fetch, 0, 0, true, SlotCall::get, 0, 0, true, slot_data_size},
	{"fetch_missing", Op::fetch, 0, 1, true, SlotCall::get, 0, 0, false, 0},
	{"fetch_error", Op::fetch, 0, -1, true, SlotCall::get, 0, 0, false, 0},
	{"fetch_error_min", Op::fetch, 0, INT_MIN, true, SlotCall::get, 0, 0, false, 0},
	{"store_insert", Op::store, DBM_INSERT, 0, true, SlotCall::put, DB_PUT_NOOVERWRITE, 0, false, 0},
	{"store_insert_exists", Op::store, DBM_INSERT, 1, true, SlotCall::put, DB_PUT_NOOVERWRITE, 1, false, 0},
	{"store_insert_error", Op::store, DBM_INSERT, -1, true, SlotCall::put, DB_PUT_NOOVERWRITE, -1, false, 0},
	{"store_replace", Op::store, DBM_REPLACE, 0, true, SlotCall::put, 0, 0, false, 0},
	{"store_mode_2", Op::store, 2, 0, true, SlotCall::put, 0, 0, false, 0},
	{"store_mode_minus_1", Op::store, -1, 0, true, SlotCall::put, 0, 0, false, 0},
	{"store_mode_int_min", Op::store, INT_MIN, 0, true, SlotCall::put, 0, 0, false, 0},
	{"store_error_passed_on", Op::store, DBM_REPLACE, -7, true, SlotCall::put, 0, -7, false, 0},
	{"store_error_int_min", Op::store, DBM_REPLACE, INT_MIN, true, SlotCall::put, 0, INT_MIN, false, 0},
	{"store_other_status", Op::store, DBM_REPLACE, 5, true, SlotCall::put, 0, 5, false, 0},
	{"delete_done", Op::del, 0, 0, true, SlotCall::del, 0, 0, false, 0},
	{"delete_missing", Op::del, 0, 1, true, SlotCall::del, 0, -1, false, 0},
	{"delete_error", Op::del, 0, -1, true, SlotCall::del, 0, -1, false, 0},
	{"delete_error_int_min", Op::del, 0, INT_MIN, true, SlotCall::del, 0, -1, false, 0},
	{"firstkey_found", Op::firstkey, 0, 0, true, SlotCall::seq, DB_SEQ_FIRST, 0, true, slot_key_size},
	{"firstkey_empty", Op::firstkey, 0, 1, false, SlotCall::seq, DB_SEQ_FIRST, 0, false, 0},
	{"firstkey_error_sized", Op::firstkey, 0, -1, true, SlotCall::seq, DB_SEQ_FIRST, 0, false, slot_key_size},
	{"firstkey_error_unsized", Op::firstkey, 0, -1, false, SlotCall::seq, DB_SEQ_FIRST, 0, false, 0},
	{"nextkey_found", Op::nextkey, 0, 0, true, SlotCall::seq, DB_SEQ_NEXT, 0, true, slot_key_size},
	{"nextkey_end", Op::nextkey, 0, 1, false, SlotCall::seq, DB_SEQ_NEXT, 0, false, 0},
	{"nextkey_end_sized", Op::nextkey, 0, 1, true, SlotCall::seq, DB_SEQ_NEXT, 0, false, slot_key_size},
	{"nextkey_error_min", Op::nextkey, 0, INT_MIN, true, SlotCall::seq, DB_SEQ_NEXT, 0, false, slot_key_size},
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be shown as
// raw bytes.
void PrintTo(const Case &c, std::ostream *os)
{
	*os << c.name;
}

class StatusMapping : public testing::TestWithParam<Case> {};

// One slot call, given the caller's pointers; the slot's status mapped.
TEST_P(StatusMapping, OneSlotCall)
{
	const Case &c = GetParam();
	ScriptedDb s;
	s.status = c.status;
	s.writes_key = c.writes_key;
	s.key_out = {slot_key, slot_key_size};
	s.data_out = {slot_data, slot_data_size};

	datum caller_key = key;
	int result = 0;
	datum ret = {nullptr, 0};
	switch (c.op) {
	case Op::fetch:
		ret = dbm_fetch(&s.db, caller_key);
		break;
	case Op::store:
		result = dbm_store(&s.db, caller_key, data, c.mode);
		break;
	case Op::del:
		result = dbm_delete(&s.db, caller_key);
		break;
	case Op::firstkey:
		ret = dbm_firstkey(&s.db);
		break;
	case Op::nextkey:
		ret = dbm_nextkey(&s.db);
		break;
	}

	// An ASSERT, since calls[0] is read next and must exist.
	ASSERT_EQ(s.calls.size(), 1u);
	const SlotCall &call = s.calls[0];
	EXPECT_EQ(call.slot, c.slot);
	EXPECT_EQ(call.db, &s.db);
	EXPECT_EQ(call.flags, c.flags);
	// For seq the key is an output, so it has to arrive null and of size 0, and key and data need
	// separate DBTs for the slot to fill.
	if (c.slot == SlotCall::seq) {
		EXPECT_NE(call.data, nullptr);
		EXPECT_NE(call.key, call.data);
		EXPECT_EQ(call.key_seen.data, nullptr);
		EXPECT_EQ(call.key_seen.size, 0u);
	} else {
		EXPECT_EQ(call.key_seen.data, key.dptr);
		EXPECT_EQ(call.key_seen.size, key.dsize);
	}
	if (c.slot == SlotCall::put) {
		EXPECT_EQ(call.data_seen.data, data.dptr);
		EXPECT_EQ(call.data_seen.size, data.dsize);
	}
	// The caller's datum and the bytes it points to must come through the call unaltered.
	EXPECT_EQ(caller_key.dptr, key.dptr);
	EXPECT_EQ(caller_key.dsize, key.dsize);
	EXPECT_STREQ(key_bytes, "caller key");

	if (c.op == Op::store || c.op == Op::del) {
		EXPECT_EQ(result, c.result);
	} else {
		void *expected = nullptr;
		// Without found the pointer must be null even though the slot had output to give.
		if (c.found)
			expected = c.op == Op::fetch ? slot_data : slot_key;
		EXPECT_EQ(ret.dptr, expected);
		EXPECT_EQ(ret.dsize, c.dsize);
	}
}

INSTANTIATE_TEST_SUITE_P(AllOperations, StatusMapping, testing::ValuesIn(cases),
	[](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

// The record operations read no field but the four slots they call:
// a handle of any kind, with no close, sync or fd slot, serves them all.
TEST(Datum, AHandleOfAnyKindWithOnlyTheFourSlotsServesAllFive)
{
	for (DBTYPE type : {DB_BTREE, DB_HASH, DB_RECNO}) {
		ScriptedDb s(type);
		// The results are ignored here; the order of these five calls is what the indices below
		// rely on.
		dbm_store(&s.db, key, data, DBM_REPLACE);
		dbm_fetch(&s.db, key);
		dbm_delete(&s.db, key);
		dbm_firstkey(&s.db);
		dbm_nextkey(&s.db);
		ASSERT_EQ(s.calls.size(), 5u);
		EXPECT_EQ(s.calls[0].slot, SlotCall::put);
		EXPECT_EQ(s.calls[1].slot, SlotCall::get);
		EXPECT_EQ(s.calls[2].slot, SlotCall::del);
		EXPECT_EQ(s.calls[3].slot, SlotCall::seq);
		EXPECT_EQ(s.calls[4].slot, SlotCall::seq);
	}
}

TEST(Datum, EmptyKeysAndDataReachTheSlotUnchanged)
{
	char byte = 0;
	// With size 0 the pointer carries no bytes, so trying both a null and a real address shows
	// whether either is replaced on the way.
	for (void *ptr : {static_cast<void *>(nullptr), static_cast<void *>(&byte)}) {
		ScriptedDb s;
		datum empty = {ptr, 0};
		dbm_store(&s.db, empty, empty, DBM_REPLACE);
		dbm_fetch(&s.db, empty);
		dbm_delete(&s.db, empty);
		ASSERT_EQ(s.calls.size(), 3u);
		for (const SlotCall &call : s.calls) {
			EXPECT_EQ(call.key_seen.data, ptr);
			EXPECT_EQ(call.key_seen.size, 0u);
		}
		EXPECT_EQ(s.calls[0].data_seen.data, ptr);
		EXPECT_EQ(s.calls[0].data_seen.size, 0u);
	}
}

TEST(Datum, FetchOfEmptyRecordKeepsTheSlotPointer)
{
	char byte = 0;
	ScriptedDb s;
	// An existing record of size 0 must stay distinguishable from a missing one, and only the
	// non-null pointer does that.
	s.data_out = {&byte, 0};
	datum ret = dbm_fetch(&s.db, key);
	EXPECT_EQ(ret.dptr, &byte);
	EXPECT_EQ(ret.dsize, 0u);
}

TEST(Datum, DataDeliveredBySeqIsNeverReturned)
{
	ScriptedDb s;
	s.key_out = {slot_key, slot_key_size};
	// The false size of 1000 makes a mix-up visible: the result must have the key's 9.
	s.data_out = {slot_data, 1000};
	datum ret = dbm_firstkey(&s.db);
	EXPECT_EQ(ret.dptr, slot_key);
	EXPECT_EQ(ret.dsize, slot_key_size);
}

}  // namespace
