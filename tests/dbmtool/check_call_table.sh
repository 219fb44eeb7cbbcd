#!/bin/sh
# SPDX-License-Identifier: MIT
# Usage: check_call_table.sh SOURCE_DIR
# ndbm_db(3) says in one table which engine offers which call: every db_
# call the library exports is a row of it, with a cell for each engine,
# but db_register_engine, which adds an engine and is no engine's call.
set -eu
src=$1
table=$(sed -n '/^\.SS The calls of each engine/,/^\.SS /p' "$src/man/ndbm_db.3" | sed -n '/^\.TS/,/^\.TE/p')
status=0
[ -n "$table" ] || { echo "ndbm_db(3): no table in The calls of each engine"; exit 1; }
for call in $(sed -n 's/^ *\(db_[a-z_]*\);$/\1/p' "$src/lib/libndbm.map" | grep -vx db_register_engine); do
	printf "%s\n" "$table" | grep -q "fB$call\\\\fP" || { echo "ndbm_db(3): $call is no row of the table"; status=1; }
done
rows=$(printf "%s\n" "$table" | sed '1,3d; /^\.TE/d; /^_$/d')
printf "%s\n" "$rows" | awk -F '\t' 'NF != 4 { print "ndbm_db(3): a row without a cell for each engine: " $0; bad = 1 } END { exit bad }' ||
	status=1
exit $status
