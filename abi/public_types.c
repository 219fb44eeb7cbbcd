/* SPDX-License-Identifier: MIT */
/* Every public type, as a C program compiled against the headers sees
 * it, in the signature of one exported function: the ABI baseline of this
 * object holds their layouts, struct db_state's among them, which no call
 * of the library names. */
#include <ndbm.h>

void ndbm_public_types(datum *d, DBM *dbm, DBT *dbt, DB *db, DBTYPE *type, struct db_state *state,
	const struct db_engine *engine, struct db_info *info, struct db_salvage_report *salvage,
	struct db_failure *failure);

void ndbm_public_types(datum *d, DBM *dbm, DBT *dbt, DB *db, DBTYPE *type, struct db_state *state,
	const struct db_engine *engine, struct db_info *info, struct db_salvage_report *salvage,
	struct db_failure *failure)
{
	(void)d, (void)dbm, (void)dbt, (void)db, (void)type, (void)state, (void)engine, (void)info, (void)salvage,
		(void)failure;
}
