// SPDX-License-Identifier: MIT
#include <ndbm.h>

extern "C" {

int dbm_delete(DBM *db, datum key) noexcept
{
	DBT dbtkey = {key.dptr, key.dsize};
	int status = db->del(db, &dbtkey, 0);
	// Folds every nonzero status into -1, so the caller cannot tell one from another.
	return status == 0 ? 0 : -1;
}

datum dbm_fetch(DBM *db, datum key) noexcept
{
	DBT dbtkey = {key.dptr, key.dsize};
	DBT dbtretdata;
	datum retdata = {nullptr, 0};
	int status = db->get(db, &dbtkey, &dbtretdata, 0);
	if (status == 0) {
		retdata.dptr = dbtretdata.data;
		retdata.dsize = dbtretdata.size;
	}
	return retdata;
}

static datum seq_key(DBM *db, unsigned int flags) noexcept
{
	DBT dbtretkey = {nullptr, 0};
	DBT dbtretdata;
	datum retkey;
	int status = db->seq(db, &dbtretkey, &dbtretdata, flags);
	// A null dptr is the only sign that the walk gave no key, whether it ended or failed; dsize is
	// not to be read then.
	retkey.dptr = status == 0 ? dbtretkey.data : nullptr;
	retkey.dsize = dbtretkey.size;
	return retkey;
}

datum dbm_firstkey(DBM *db) noexcept
{
	return seq_key(db, DB_SEQ_FIRST);
}

datum dbm_nextkey(DBM *db) noexcept
{
	return seq_key(db, DB_SEQ_NEXT);
}

int dbm_store(DBM *db, datum key, datum data, int flags) noexcept
{
	DBT dbtkey = {key.dptr, key.dsize};
	DBT dbtdata = {data.dptr, data.dsize};
	// Any flag but DBM_INSERT passes 0, and the status of put goes back unchanged, not folded as
	// in dbm_delete.
	return db->put(db, &dbtkey, &dbtdata, flags == DBM_INSERT ? DB_PUT_NOOVERWRITE : 0);
}
}
