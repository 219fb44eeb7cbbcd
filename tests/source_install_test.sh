#!/bin/sh
# SPDX-License-Identifier: MIT
# Usage: source_install_test.sh SOURCE_DIR
# Builds the source tree as the README's install lines do, on a machine
# without GoogleTest or Google Benchmark, as a static library with the
# file engine alone (the shared one with every engine is the package
# test's build), without a warning, and checks the installed tree with install_test.sh,
# which links a fully static program with it; then builds an example
# program in a project that includes the source tree with
# add_subdirectory and links ndbm::ndbm.
set -eu
src=$(cd "$1" && pwd)
here=$(dirname "$0")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
jobs=${NDBM_TEST_JOBS:-2}

fail() {
	echo "source_install_test: $*" >&2
	exit 1
}

dir=$work/static
cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
	-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
	-DBUILD_SHARED_LIBS=OFF -DNDBM_ETCD=OFF >"$work/configure.log" 2>&1 ||
	{ cat "$work/configure.log" >&2; fail "configure failed"; }
# The README's Release route builds without a warning (g++ 12 finds
# some only with the optimiser on).
cmake --build "$dir" -j "$jobs" >"$work/build.log" 2>&1 ||
	{ cat "$work/build.log" >&2; fail "the build failed"; }
! grep -q 'warning:' "$work/build.log" ||
	{ grep -A 3 'warning:' "$work/build.log" >&2; fail "the Release build warns"; }
[ ! -e "$dir/tests" ] || fail "the tests were configured without being asked for"
sh "$here/install_test.sh" "$dir" "$src" >"$work/install.log" 2>&1 ||
	{ cat "$work/install.log" >&2; fail "install_test failed"; }

user=$work/user
mkdir -p "$user"
cat >"$user/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(user LANGUAGES C CXX)
add_subdirectory("$src" ndbm)
add_executable(settings "$src/examples/settings/settings.cpp")
target_link_libraries(settings PRIVATE ndbm::ndbm)
CMAKE
# The file engine alone: what is checked is the target, not the engines.
cmake -S "$user" -B "$user/build" -G Ninja -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
	-DNDBM_ETCD=OFF -DNDBM_LMDB=OFF >/dev/null
cmake --build "$user/build" -j "$jobs" >/dev/null
[ ! -e "$user/build/ndbm/tools" ] || fail "add_subdirectory: dbmtool is built without being asked for"
"$user/build/settings" "$work/conf" colour=blue >/dev/null
[ "$("$user/build/settings" "$work/conf")" = "colour=blue" ] || fail "add_subdirectory: settings"
echo "source_install_test: the README's static build installs and links fully static, and add_subdirectory links ndbm::ndbm"
