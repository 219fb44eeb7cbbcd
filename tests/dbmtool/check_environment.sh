#!/bin/sh
# SPDX-License-Identifier: MIT
# Usage: check_environment.sh SOURCE_DIR
# Every NDBM_* variable that the library or dbmtool reads (each a string
# literal in their sources) is named in the ENVIRONMENT section of
# dbmtool(1), and its SEE ALSO names ndbm_db(3).
set -eu
src=$1
page=$src/man/dbmtool.1
section=$(sed -n '/^\.SH ENVIRONMENT/,/^\.SH /p' "$page")
names=$(grep -rhoE '"NDBM_[A-Z0-9_]+"' "$src/lib" "$src/tools" | tr -d '"' | sort -u)
status=0
[ -n "$names" ] || { echo "no NDBM_ variable found in the sources"; status=1; }
for name in $names; do
	echo "$section" | grep -q "$name" || { echo "dbmtool(1) ENVIRONMENT: $name missing"; status=1; }
done
sed -n '/^\.SH SEE ALSO/,$p' "$page" | grep -q '^\.BR ndbm_db (3)' ||
	{ echo "dbmtool(1) SEE ALSO: ndbm_db(3) missing"; status=1; }
exit $status
