// SPDX-License-Identifier: MIT
// A DB handle whose slots record every call and answer from a script,
// for tests about what the record operations hand to a slot.
#pragma once

#include <ndbm/db.h>

#include <vector>

struct SlotCall {
	enum Slot { del, get, put, seq } slot;
	const DB *db;
	const DBT *key;   // the address the slot was given
	const DBT *data;  // null for del
	DBT key_seen;     // *key on entry
	DBT data_seen;    // *data on entry, for put
	unsigned int flags;
};

struct ScriptedDb {
	DB db{};
	int status = 0;          // what every slot returns
	DBT key_out{};           // what seq writes into its key record
	DBT data_out{};          // what get and seq write into their data record
	bool writes_key = true;  // whether seq writes key_out
	std::vector<SlotCall> calls;

	explicit ScriptedDb(DBTYPE type = DB_BTREE)
	{
		db.type = type;
		db.del = del;
		db.get = get;
		db.put = put;
		db.seq = seq;
		db.internal = this;
	}
	ScriptedDb(const ScriptedDb &) = delete;
	ScriptedDb &operator=(const ScriptedDb &) = delete;

private:
	static ScriptedDb &self(const DB *db) { return *static_cast<ScriptedDb *>(db->internal); }

	static int del(const DB *db, const DBT *key, unsigned int flags)
	{
		self(db).calls.push_back({SlotCall::del, db, key, nullptr, *key, {}, flags});
		return self(db).status;
	}
	static int get(const DB *db, const DBT *key, DBT *data, unsigned int flags)
	{
		ScriptedDb &s = self(db);
		s.calls.push_back({SlotCall::get, db, key, data, *key, {}, flags});
		if (s.status == 0)
			*data = s.data_out;
		return s.status;
	}
	static int put(const DB *db, DBT *key, const DBT *data, unsigned int flags)
	{
		ScriptedDb &s = self(db);
		s.calls.push_back({SlotCall::put, db, key, data, *key, *data, flags});
		*key = s.key_out;  // put may write into its key record
		return s.status;
	}
	static int seq(const DB *db, DBT *key, DBT *data, unsigned int flags)
	{
		ScriptedDb &s = self(db);
		s.calls.push_back({SlotCall::seq, db, key, data, *key, {}, flags});
		if (s.writes_key)
			*key = s.key_out;
		*data = s.data_out;
		return s.status;
	}
};
