#!/bin/sh
# SPDX-License-Identifier: MIT
# Usage: install_test.sh BUILD_DIR SOURCE_DIR [EXTRA_FLAGS...]
# Installs the build into a fresh prefix and uses it as a user would:
# checks the installed files, builds C99 programs against it through
# pkg-config (whose flags alone must make them run from that prefix) and
# a C++ program through find_package(ndbm), and runs them, the installed
# dbmtool and man on the installed pages.  A static library is linked
# with pkg-config --static.
set -eu
build=$1 src=$2
shift 2
flags="$*"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() {
	echo "install_test: $*" >&2
	exit 1
}

expect() {
	[ "$2" = "$3" ] || fail "$1: expected '$3', got '$2'"
}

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
static=
case $library in
*.so)
	soname=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
	[ -L "$library" ] || fail "libndbm.so is not a link"
	[ -L "$libdir/$soname" ] || fail "no link named after the SONAME $soname"
	;;
*)
	static=--static
	;;
esac

export PKG_CONFIG_PATH="$libdir/pkgconfig"
cflags=$(pkg-config --cflags ndbm)
libs=$(pkg-config $static --libs ndbm)
build_c() {
	# shellcheck disable=SC2086
	cc -std=c99 -Wall -Wextra -Wpedantic -Werror $flags $cflags "$1" -o "$2" $libs
}
build_c "$src/tests/c_handle_test.c" "$work/c_handle_test"
"$work/c_handle_test" >/dev/null

build_c "$src/examples/wordcount/wordcount.c" "$work/wordcount"
echo 'the cat and the hat' | "$work/wordcount" "$work/words" >/dev/null
counts=$(echo 'The cat, the HAT.' | "$work/wordcount" "$work/words")
expect wordcount "$counts" "and 1
cat 2
hat 2
the 4"

cmake -S "$src/examples/settings" -B "$work/settings" -G Ninja \
	-DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Debug \
	-DCMAKE_CXX_FLAGS="-Wall -Wextra -Wpedantic -Werror $flags" \
	-DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$work/settings" >/dev/null
"$work/settings/settings" "$work/conf" colour=blue size=10 >/dev/null
expect settings "$("$work/settings/settings" "$work/conf" colour=red)" "colour=red
size=10"

dbmtool=$prefix/bin/dbmtool
"$dbmtool" "$work/tool" put greeting hello
expect dbmtool "$("$dbmtool" "$work/tool" get greeting)" hello
expect "dbmtool on the settings" "$("$dbmtool" "$work/conf" keys)" "colour
size"

if command -v man >/dev/null; then
	for page in "3 dbm_store NDBM(3)" "3 db_compact NDBM_DB(3)" "1 dbmtool DBMTOOL(1)"; do
		set -- $page
		MANPATH=$prefix/share/man MANWIDTH=80 man "$1" "$2" | head -n 1 | grep -qF "$3" ||
			fail "man $1 $2 shows no page $3"
	done
fi
echo "install_test: installed tree builds and runs the examples"
