#!/bin/sh
# SPDX-License-Identifier: MIT
# Usage: check_symbols.sh LIBRARY OBJECT
# The library exports the five link names and none of the plain names;
# the object compiled as C against <ndbm.h> refers to the link names.
set -u
lib=$1 obj=$2
status=0
exported=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//')
referenced=$(nm -u "$obj" | awk '{print $2}')
for op in delete fetch firstkey nextkey store; do
	echo "$exported" | grep -qx "__dbm_${op}13" || { echo "not exported: __dbm_${op}13"; status=1; }
	echo "$exported" | grep -qx "dbm_${op}" && { echo "exported under its plain name: dbm_${op}"; status=1; }
	echo "$referenced" | grep -qx "__dbm_${op}13" || { echo "not referenced by $obj: __dbm_${op}13"; status=1; }
	echo "$referenced" | grep -qx "dbm_${op}" && { echo "plain name referenced by $obj: dbm_${op}"; status=1; }
done
[ $status -eq 0 ] && echo "symbols: link names exported and referenced"
exit $status
