#!/bin/sh
# SPDX-License-Identifier: MIT
# Usage: package_test.sh SOURCE_DIR
# Builds the Debian packages from a copy of the source tree as the README
# says (dpkg-buildpackage -us -uc -b, the test suite not run again),
# checks them with lintian, checks what each package holds, unpacks them
# into a directory with dpkg -x, never into the machine, and builds and
# runs programs against that tree (installed_examples.sh), shared and
# static, through pkg-config and find_package, from C and C++.  Exits 77
# (skipped) where the Debian packaging tools are missing.
set -eu
src=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
jobs=${NDBM_TEST_JOBS:-2}
for tool in dpkg-buildpackage dpkg-architecture dh lintian; do
	command -v $tool >/dev/null || { echo "package_test: no $tool"; exit 77; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
flags= run=

. "$here/installed_examples.sh"

# The tree without what builds leave in it.
mkdir "$work/src"
tar -C "$src" --exclude=./.git --exclude=./build --exclude='./build-*' \
	--exclude='./obj-*' -cf - . | tar -C "$work/src" -xf -
(cd "$work/src" && DEB_BUILD_OPTIONS="nocheck noddebs parallel=$jobs" \
	dpkg-buildpackage -us -uc -b) >"$work/build.log" 2>&1 ||
	{ tail -n 40 "$work/build.log" >&2; fail "dpkg-buildpackage failed"; }
lintian --fail-on error,warning "$work"/libndbm_*.changes >"$work/lintian.log" 2>&1 ||
	{ cat "$work/lintian.log" >&2; fail "lintian"; }

multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
lib=usr/lib/$multiarch
soname=libndbm.so.1

# holds PACKAGE PATTERN...: every file and link of the package matches
# one of the patterns (its copyright and changelog aside).
holds() {
	package=$1
	shift
	deb=$(ls "$work/${package}_"*.deb)
	dpkg-deb -c "$deb" | awk '{ print $6 }' | grep -v '/$' | sed 's|^\./||' >"$work/files"
	while read -r file; do
		known=
		for pattern in "usr/share/doc/$package/copyright" "usr/share/doc/$package/changelog.gz" "$@"; do
			case $file in $pattern) known=yes ;; esac
		done
		[ -n "$known" ] || fail "$package holds $file"
	done <"$work/files"
}

# has PACKAGE FILE...: the package holds each file.
has() {
	package=$1
	shift
	deb=$(ls "$work/${package}_"*.deb)
	for file in "$@"; do
		dpkg-deb -c "$deb" | awk '{ print $6 }' | grep -qx "./$file" || fail "$package lacks $file"
	done
}

holds libndbm1 "$lib/$soname" "$lib/$soname.*"
has libndbm1 "$lib/$soname"
holds libndbm-dev usr/include/ndbm.h usr/include/ndbm/db.h "$lib/libndbm.so" "$lib/libndbm.a" \
	"$lib/pkgconfig/ndbm.pc" "$lib/cmake/ndbm/*.cmake" "usr/share/man/man3/*.3.gz"
has libndbm-dev usr/include/ndbm.h usr/include/ndbm/db.h "$lib/libndbm.so" "$lib/libndbm.a" \
	"$lib/pkgconfig/ndbm.pc" "$lib/cmake/ndbm/ndbm-config.cmake" \
	usr/share/man/man3/ndbm.3.gz usr/share/man/man3/ndbm_db.3.gz usr/share/man/man3/dbm_open.3.gz
holds dbmtool usr/bin/dbmtool usr/share/man/man1/dbmtool.1.gz
has dbmtool usr/bin/dbmtool usr/share/man/man1/dbmtool.1.gz
dpkg-deb -I "$work"/libndbm1_*.deb symbols >/dev/null || fail "libndbm1 has no symbols file"
# No relation to another package: dpkg itself refuses to unpack a file
# that another installed package owns.
for deb in "$work"/*.deb; do
	for field in Conflicts Breaks Replaces; do
		expect "$(basename "$deb") $field" "$(dpkg-deb -f "$deb" $field)" ""
	done
done

root=$work/root
for deb in "$work"/*.deb; do
	dpkg -x "$deb" "$root"
done
prefix=$root/usr pc_prefix=$root/usr libdir=$root/$lib
expect SONAME "$(readelf -d "$libdir/$soname" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')" $soname
expect "$soname" "$(readlink "$libdir/$soname")" "$(basename "$(ls "$libdir/$soname".*)")"
expect libndbm.so "$(readlink "$libdir/libndbm.so")" $soname
! readelf -d "$root/usr/bin/dbmtool" | grep -E 'R(UN)?PATH' || fail "dbmtool has a run path"

# Installed under /usr, the library is where the loader looks by itself.
run="env LD_LIBRARY_PATH=$libdir"
examples shared
examples static
headers_in_cxx98
$run "$root/usr/bin/dbmtool" "$work/tool" put greeting hello
expect dbmtool "$($run "$root/usr/bin/dbmtool" "$work/tool" get greeting)" hello
echo "package_test: the packages build, pass lintian, hold their own files, and build and run the examples"
