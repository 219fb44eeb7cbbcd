#!/bin/sh
# SPDX-License-Identifier: MIT
# Usage: source_install_test.sh SOURCE_DIR
# Builds the source tree as the README's install lines do, on a machine
# without GoogleTest or Google Benchmark, shared and static, and checks
# each installed tree with install_test.sh; then builds an example
# program in a project that includes the source tree with
# add_subdirectory and links ndbm::ndbm.
set -eu
src=$1
here=$(dirname "$0")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
jobs=${NDBM_TEST_JOBS:-2}

fail() {
	echo "source_install_test: $*" >&2
	exit 1
}

# As the README says, with the test frameworks out of reach.
configure() {
	cmake -S "$src" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Release \
		-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
		"$@" >"$work/configure.log" 2>&1 || { cat "$work/configure.log" >&2; fail "configure failed"; }
}

for kind in shared static; do
	dir=$work/$kind
	if [ $kind = shared ]; then configure "$dir"; else configure "$dir" -DBUILD_SHARED_LIBS=OFF; fi
	cmake --build "$dir" -j "$jobs" >/dev/null
	[ ! -e "$dir/tests" ] || fail "$kind: the tests were configured without being asked for"
	sh "$here/install_test.sh" "$dir" "$src" >/dev/null || fail "$kind: install_test failed"
done

user=$work/user
mkdir -p "$user"
cat >"$user/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(user LANGUAGES C CXX)
add_subdirectory("$src" ndbm)
add_executable(settings "$src/examples/settings/settings.cpp")
target_link_libraries(settings PRIVATE ndbm::ndbm)
CMAKE
cmake -S "$user" -B "$user/build" -G Ninja -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >/dev/null
cmake --build "$user/build" -j "$jobs" >/dev/null
[ ! -e "$user/build/ndbm/tools" ] || fail "add_subdirectory: dbmtool is built without being asked for"
"$user/build/settings" "$work/conf" colour=blue >/dev/null
[ "$("$user/build/settings" "$work/conf")" = "colour=blue" ] || fail "add_subdirectory: settings"
echo "source_install_test: the README's build installs, shared and static, and add_subdirectory links ndbm::ndbm"
