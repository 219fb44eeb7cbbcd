#!/bin/sh
# SPDX-License-Identifier: MIT
# Usage: demo.sh DBMTOOL [RECORDS [DIR]]
# Shows dbmtool at work on a database of generated records: creates it,
# loads the records in one go, reads some back, walks it, changes it,
# checks it and copies it through dump and load, telling what each step
# did and how long it took; then what to try next.  The databases are
# made in DIR, which must be empty or not exist, and kept there; without
# DIR, in a temporary directory that is removed at the end.
set -eu
dbmtool=$1
case $dbmtool in
*/*) dbmtool=$(cd "$(dirname "$dbmtool")" && pwd)/$(basename "$dbmtool") ;;
esac
records=${2:-100000}
if [ -n "${3:-}" ]; then
	mkdir -p "$3"
	work=$(cd "$3" && pwd)
	[ -z "$(ls -A "$work")" ] || { echo "demo: $work is not empty" >&2; exit 1; }
	kept=true
else
	work=$(mktemp -d)
	trap 'rm -rf "$work"' EXIT
	kept=false
fi
db=$work/people
copy=$work/copy

now_ms() {
	echo $(($(date +%s%N) / 1000000))
}

megabytes() {
	awk -v bytes="$(stat -c %s "$1")" 'BEGIN { printf "%.1f MB", bytes / 1048576 }'
}

# Prints what a step did, how long it took since $started and a result.
report() {
	printf '  %-48s %6d ms   %s\n' "$1" $(($(now_ms) - started)) "$2"
}

fail() {
	echo "demo: $*" >&2
	exit 1
}

generate() {
	awk -v n="$records" 'BEGIN {
		split("Lisbon Oslo Quito Lagos Perth Hanoi Lima Turin", city, " ")
		for (i = 0; i < n; i++)
			printf "user:%07d\tname=User %d; city=%s; visits=%d\n",
				i, i, city[int(i / 3) % 8 + 1], (i * 7919 + int(i / 7)) % 1000
	}'
}

key_at() {
	printf 'user:%07d' "$1"
}

echo "libndbm demonstration: dbmtool on $records generated records"
echo "database: $db (kept in the file $(basename "$db").db)"
echo
demo_started=$(now_ms)

started=$(now_ms)
generate >"$work/records.txt"
report "generate $records records as dump text" "$(megabytes "$work/records.txt")"

started=$(now_ms)
"$dbmtool" "$db" create
report "create an empty database" ""

started=$(now_ms)
"$dbmtool" "$db" load <"$work/records.txt"
elapsed=$(($(now_ms) - started))
report "load them with dbmtool load (one transaction)" \
	"$((records * 1000 / (elapsed > 0 ? elapsed : 1))) records/s"

started=$(now_ms)
counted=$("$dbmtool" "$db" count)
[ "$counted" -eq "$records" ] || fail "count says $counted"
report "count the records" "$counted"

started=$(now_ms)
: >"$work/got.txt"
for i in 0 $((records / 4)) $((records / 2)) $((records * 3 / 4)) $((records - 1)); do
	key=$(key_at "$i")
	printf '      %s  %s\n' "$key" "$("$dbmtool" "$db" get "$key")" >>"$work/got.txt"
done
report "get 5 records back, one dbmtool run each" ""
cat "$work/got.txt"

started=$(now_ms)
"$dbmtool" "$db" keys >"$work/keys.txt"
walked=$(wc -l <"$work/keys.txt")
report "walk the keys in order with dbmtool keys" "$walked keys, first $(head -n 1 "$work/keys.txt")"

started=$(now_ms)
key=$(key_at 42)
"$dbmtool" "$db" put "$key" 'name=Ada; city=London; visits=1000'
status=0
"$dbmtool" "$db" put --insert "$key" 'name=Nobody' 2>/dev/null || status=$?
[ "$status" -eq 1 ] || fail "put --insert on a stored key exited $status"
[ "$("$dbmtool" "$db" get "$key")" = 'name=Ada; city=London; visits=1000' ] || fail "put did not replace"
report "replace $key, put --insert refused" "exit status 1"

started=$(now_ms)
"$dbmtool" "$db" delete "$(key_at 43)"
left=$("$dbmtool" "$db" count)
[ "$left" -eq $((records - 1)) ] || fail "count after delete says $left"
report "delete $(key_at 43) and count again" "$left records"

started=$(now_ms)
checked=$("$dbmtool" "$db" check)
report "check that the file is intact, every record read" "${checked#*: }"

started=$(now_ms)
"$dbmtool" "$db" dump "$work/dump.txt"
report "dump every record as text" "$(megabytes "$work/dump.txt")"

started=$(now_ms)
"$dbmtool" "$copy" load <"$work/dump.txt"
report "load the dump into a new database" "$(megabytes "$copy.db")"

started=$(now_ms)
"$dbmtool" "$copy" dump | cmp -s - "$work/dump.txt" || fail "the copy differs"
report "dump the copy and compare" "identical"

rm -f "$work/records.txt" "$work/got.txt" "$work/keys.txt"

echo
echo "database file: $(megabytes "$db.db") for $left records"
echo "total: $(($(now_ms) - demo_started)) ms"
echo
echo "dbmtool: $dbmtool"
if $kept; then
	echo "the databases, kept: $db.db, $copy.db (and the dump $work/dump.txt)"
	echo "try next:"
	echo "  cd $work; dbmtool=$dbmtool"
	echo '  $dbmtool people get '"$(key_at 42)"
	echo '  $dbmtool people keys --prefix user:00001 --limit 5'
	echo '  $dbmtool people dump --json --prefix user:0000 --reverse --limit 3'
	echo '  $dbmtool people delete --prefix user:00000'
	echo '  $dbmtool people info; $dbmtool --help'
	echo "and read the manual: man dbmtool (in the source tree: man -l man/dbmtool.1)"
else
	echo "the databases were made in a temporary directory, removed now"
fi
