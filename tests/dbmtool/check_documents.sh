#!/bin/sh
# SPDX-License-Identifier: MIT
# Usage: check_documents.sh SOURCE_DIR DBMTOOL
# What a new user reads first tells the whole truth:
# - the README's table of options has a row for every option of the
#   build, and its "needs" paragraph names every library package the
#   build needs (scripts/install-deps build), which the Debian package's
#   build depends on too, and which holds none of the tests' tools;
# - ndbm(3)'s NAME line names every engine of lib/libc/db;
# - dbmtool --help names every long option of dbmtool(1)'s OPTIONS;
# - the files dbmtool(1) says a killed command leaves are named as
#   ndbm(3) names them.
set -eu
src=$1 dbmtool=$2
status=0
problem() {
	echo "$*"
	status=1
}

readme=$src/README.md
for option in $(sed -n 's/^ *\(cmake_dependent_\)\{0,1\}option(\([A-Z_]*\) .*/\2/p' "$src/CMakeLists.txt"); do
	grep -q "^| \`$option\` |" "$readme" || problem "README: no row for the option $option"
done
needs=$(sed -n '/^### CMake$/,/^The options/p' "$readme" | tr '\n' ' ')
build=$(bash "$src/scripts/install-deps" --list build)
tests=$(bash "$src/scripts/install-deps" --list test | grep -vxF "$build")
for package in $(printf '%s\n' "$build" | grep -- '-dev$'); do
	printf '%s' "$needs" | grep -qF "\`$package\`" || problem "README: the build needs $package, not named"
	grep -q "^ *\(Build-Depends: \)\{0,1\}$package,\{0,1\}$" "$src/debian/control" ||
		problem "debian/control: the build needs $package, not in Build-Depends"
done
for package in valgrind lintian abigail-tools clang libgtest-dev etcd-server libkrb5-dev; do
	printf '%s\n' "$tests" | grep -qx "$package" || problem "install-deps: $package is not among the tests' packages"
	printf '%s\n' "$build" | grep -qx "$package" && problem "install-deps: the build installs $package, a test's"
done

name=$(MANWIDTH=200 man -l "$src/man/ndbm.3" 2>/dev/null | sed -n '/^NAME/{n;p;}')
for engine in $(ls "$src/lib/libc/db"); do
	case $engine in db | hash | kit) continue ;; esac
	printf '%s' "$name" | grep -qi "$engine" || problem "ndbm(3): NAME does not name the engine $engine"
done

help=$("$dbmtool" --help)
options=$(sed -n '/^\.SH OPTIONS/,/^\.SH /p' "$src/man/dbmtool.1" | grep -o '\\-\\-[a-z][a-z-]*' | sed 's/\\//g' | sort -u)
for option in $options; do
	printf '%s\n' "$help" | grep -q -- "$option" || problem "dbmtool --help does not name $option"
done

staged() {
	MANWIDTH=200 man -l "$1" 2>/dev/null | sed -n '/^FILES/,/^[A-Z]/p' | grep -o '\.ndbm-[a-z-]*' | sort -u
}
for file in $(staged "$src/man/dbmtool.1"); do
	staged "$src/man/ndbm.3" | grep -qxF "$file" || problem "dbmtool(1) names $file, which ndbm(3) does not"
done
exit $status
