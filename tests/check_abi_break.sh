#!/bin/sh
# SPDX-License-Identifier: MIT
# Usage: check_abi_break.sh BASELINE_DIR LIBRARY INCLUDE_DIR CC CXX MAP OBJECT...
# Shows that check_abi.sh catches a break: it must fail on a copy of the
# headers where struct db_info and struct db_state changed layout, and on
# a copy of the library, linked from the library's OBJECTs, that no longer
# exports db_seek; and pass, naming it, on a copy that exports one call
# more in a new version node.
set -u
baseline=$1 lib=$2 include=$3 cc=$4 cxx=$5 map=$6
shift 6
here=$(dirname "$0")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

fail() {
	echo "check_abi_break: $*"
	status=1
}

# expect NAME STATUS PATTERN LIBRARY INCLUDE_DIR: check_abi.sh exits
# with STATUS and its report names PATTERN.
expect() {
	sh "$here/check_abi.sh" "$baseline" "$4" "$5" "$cc" >"$work/report" 2>&1
	got=$?
	[ $got -ne 77 ] || { cat "$work/report"; exit 77; }
	[ $got -eq "$2" ] || { fail "$1: check_abi exited $got, not $2"; cat "$work/report"; }
	grep -q "$3" "$work/report" || { fail "$1: the report does not name $3"; cat "$work/report"; }
	echo "check_abi_break: $1: check_abi exited $got:"
	grep -m 3 "$3" "$work/report"
}

# link NAME MAP [OBJECT...]: a copy of the library under its own SONAME.
link() {
	out=$work/$1.so
	shift
	version_script=$1
	shift
	"$cxx" -shared -Wl,--version-script="$version_script" -Wl,-soname,libndbm.so.1 \
		-o "$out" "$@" || fail "cannot link $out"
}

mkdir -p "$work/include/ndbm"
cp "$include/ndbm.h" "$work/include/"
sed 's/^\tuint32_t page_size;/\tuint64_t page_size;/; s/^\tint failed;/\tint failed;\n\tint reason;/' \
	"$include/ndbm/db.h" >"$work/include/ndbm/db.h"
! cmp -s "$include/ndbm/db.h" "$work/include/ndbm/db.h" || fail "the header copy did not change"
expect "changed layouts" 1 "page_size" "$lib" "$work/include"
grep -q "db_state" "$work/report" || fail "changed layouts: the report does not name db_state"

grep -v '^ *db_seek;$' "$map" >"$work/without-seek.map"
link without-seek "$work/without-seek.map" "$@"
expect "a removed call" 1 "db_seek" "$work/without-seek.so" "$include"

printf 'int db_abi_added_call(int x);\nint db_abi_added_call(int x) { return x; }\n' >"$work/added.c"
"$cc" -fPIC -c "$work/added.c" -o "$work/added.o" || fail "cannot compile the added call"
{ cat "$map"; printf 'NDBM_1.99 {\n  global:\n    db_abi_added_call;\n} NDBM_1.0;\n'; } >"$work/added.map"
link with-added "$work/added.map" "$@" "$work/added.o"
expect "an added call" 0 "db_abi_added_call" "$work/with-added.so" "$include"

[ $status -ne 0 ] || echo "check_abi_break: the check fails on a break and passes on an addition"
exit $status
