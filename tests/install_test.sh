#!/bin/sh
# SPDX-License-Identifier: MIT
# Usage: install_test.sh BUILD_DIR SOURCE_DIR [EXTRA_FLAGS...]
# Installs the build into a fresh prefix and uses it as a user would:
# checks the installed files, builds and runs programs against each
# library installed (installed_examples.sh: pkg-config, whose flags alone
# must make them run from that prefix, and find_package(ndbm), from C and
# C++), compiles the headers as C++98, runs the installed dbmtool and man
# on the installed pages.  Installed again under /usr (into a staging
# directory), dbmtool carries no run path.
set -eu
build=$1 src=$(cd "$2" && pwd)
shift 2
flags="$*"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
pc_prefix= run=

. "$(dirname "$0")/installed_examples.sh"

cmake --install "$build" --prefix "$prefix" >/dev/null
library=$(find "$prefix" -name 'libndbm.so' -o -name 'libndbm.a' | head -n 1)
[ -n "$library" ] || fail "no libndbm installed"
libdir=$(dirname "$library")

[ ! -e "$prefix/include/db.h" ] || fail "installed include/db.h, another package's name"
for file in include/ndbm.h include/ndbm/db.h bin/dbmtool share/man/man1/dbmtool.1 \
	share/man/man3/ndbm.3 share/man/man3/dbm_open.3 share/man/man3/ndbm_db.3 \
	share/man/man3/db_compact.3; do
	[ -f "$prefix/$file" ] || fail "not installed: $file"
done
if [ -e "$libdir/libndbm.so" ]; then
	soname=$(readelf -d "$libdir/libndbm.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
	[ -L "$libdir/libndbm.so" ] || fail "libndbm.so is not a link"
	[ -L "$libdir/$soname" ] || fail "no link named after the SONAME $soname"
	examples shared
fi
[ ! -e "$libdir/libndbm.a" ] || examples static
headers_in_cxx98

dbmtool=$prefix/bin/dbmtool
"$dbmtool" "$work/tool" put greeting hello
expect dbmtool "$("$dbmtool" "$work/tool" get greeting)" hello
expect "dbmtool on the settings" "$("$dbmtool" "$work/conf" keys)" "colour
size"

DESTDIR=$work/staged cmake --install "$build" --prefix /usr >/dev/null
! readelf -d "$work/staged/usr/bin/dbmtool" | grep -E 'R(UN)?PATH' ||
	fail "dbmtool installed under /usr has a run path"

if command -v man >/dev/null; then
	for page in "3 dbm_store NDBM(3)" "3 db_compact NDBM_DB(3)" "1 dbmtool DBMTOOL(1)"; do
		set -- $page
		MANPATH=$prefix/share/man MANWIDTH=80 man "$1" "$2" | head -n 1 | grep -qF "$3" ||
			fail "man $1 $2 shows no page $3"
	done
fi
echo "install_test: installed tree builds and runs the examples"
