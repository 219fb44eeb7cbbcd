#!/bin/sh
# SPDX-License-Identifier: MIT
# Usage: check_demo.sh DBMTOOL SOURCE_DIR
# The demonstration scripts/demo runs, on 2,000 records: with a directory
# it keeps its databases there and ends by saying where dbmtool is and
# what to try next, and what it says to try works; without one it says
# that it removed them.
set -eu
dbmtool=$(cd "$(dirname "$1")" && pwd)/$(basename "$1") src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
	echo "check_demo: $*" >&2
	exit 1
}

sh "$src/examples/demo.sh" "$dbmtool" 2000 "$work/data" >"$work/kept.txt" ||
	{ cat "$work/kept.txt"; fail "the demo failed"; }
[ -f "$work/data/people.db" ] && [ -f "$work/data/copy.db" ] || fail "the databases were not kept"
grep -qxF "dbmtool: $dbmtool" "$work/kept.txt" || fail "the demo does not say where dbmtool is"
grep -qF "the databases, kept: $work/data/people.db" "$work/kept.txt" || fail "the demo does not say where the databases are"
# Each command it says to try, run as it says.
sed -n '/^try next:$/,/^and read/p' "$work/kept.txt" | sed '1d;$d' >"$work/try.sh"
[ "$(wc -l <"$work/try.sh")" -ge 5 ] || fail "the demo suggests too little"
sh -e "$work/try.sh" >"$work/tried.txt" 2>&1 || { cat "$work/tried.txt"; fail "a command the demo suggests fails"; }
grep -q 'name=Ada;' "$work/tried.txt" || fail "the suggested get found nothing"

sh "$src/examples/demo.sh" "$dbmtool" 2000 >"$work/removed.txt" || fail "the demo failed without a directory"
grep -qxF "the databases were made in a temporary directory, removed now" "$work/removed.txt" ||
	fail "the demo does not say it removed its databases"
echo "check_demo: the demo keeps its databases, says where, and what it suggests works"
