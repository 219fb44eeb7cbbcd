#!/bin/sh
# SPDX-License-Identifier: MIT
# Usage: check_abi.sh BASELINE_DIR LIBRARY INCLUDE_DIR CC
# Compares the shared LIBRARY, built with debug information, and the
# public types compiled by CC from INCLUDE_DIR, with the baseline in
# BASELINE_DIR/ARCH (scripts/abi-baseline).  Fails on a removed or changed
# exported function or symbol version, a changed layout of a public type
# or a changed SONAME; passes on additions and names them.  Every
# exported symbol must be in a version node NDBM_*.  Exits 77 (skipped)
# on an architecture the baseline was not taken on.
set -u
baseline=$1/$(uname -m) lib=$2 include=$3 cc=$4
if [ ! -d "$baseline" ]; then
	echo "check_abi: no baseline for $(uname -m)"
	exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

unversioned=$(readelf --dyn-syms -W "$lib" |
	awk '$5 == "GLOBAL" && $7 != "UND" && $7 != "ABS" && $8 !~ /@@?NDBM_/ { print $8 }')
if [ -n "$unversioned" ]; then
	echo "check_abi: exported outside a version node NDBM_*:" $unversioned
	status=1
fi

# compare NAME BASELINE BINARY: abidiff without the additions must find
# nothing; with them, what it finds is reported.
compare() {
	if ! abidiff --exported-interfaces-only --no-added-syms "$2" "$3" >"$work/changes" 2>&1; then
		echo "check_abi: $1 breaks the ABI of $2:"
		cat "$work/changes"
		status=1
	elif ! abidiff --exported-interfaces-only "$2" "$3" >"$work/changes" 2>&1; then
		echo "check_abi: $1 adds to the ABI (scripts/abi-baseline records it):"
		sed -n '/^[0-9]* Added/,$p' "$work/changes"
	fi
}
compare "$lib" "$baseline/libndbm.abi" "$lib"
if "$(dirname "$0")/../abi/build_probe.sh" "$cc" "$include" "$work/public-types.so"; then
	compare "the headers in $include" "$baseline/public-types.abi" "$work/public-types.so"
else
	echo "check_abi: the headers in $include do not compile"
	status=1
fi
[ $status -ne 0 ] || echo "check_abi: the ABI of $lib and of the headers in $include matches the baseline"
exit $status
