# SPDX-License-Identifier: MIT
# Sourced by install_test.sh and package_test.sh.  Builds programs against
# a libndbm installed under $prefix, its pkg-config file and CMake package
# in $libdir, as a user's project would, and runs them:
#   examples KIND       KIND shared or static: tests/c_handle_test.c and
#                       examples/wordcount through pkg-config, wordcount in
#                       a C-only CMake project and examples/settings in a
#                       C++ one through find_package(ndbm); for static,
#                       also a fully static program (fully_static)
#   headers_in_cxx98    <ndbm.h> and <ndbm/db.h> compile as C++98
#   fail MESSAGE        ends the test, named after the running script
#   expect WHAT GOT WANTED
# Uses from the caller: src work flags, pc_prefix (empty, or the prefix
# to read the pkg-config file under, for an unpacked package) and run
# (empty, or the command that runs a program against the tree).

fail() {
	echo "$(basename "$0" .sh): $*" >&2
	exit 1
}

expect() {
	[ "$2" = "$3" ] || fail "$1: expected '$3', got '$2'"
}

# pc ARG...: pkg-config on the installed ndbm.pc.
pc() {
	if [ -n "$pc_prefix" ]; then
		PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --define-variable=prefix="$pc_prefix" "$@" ndbm
	else
		PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config "$@" ndbm
	fi
}

# linked_alone KIND PROGRAM: a static link leaves no libndbm.so behind.
linked_alone() {
	if [ "$1" = static ] && readelf -d "$2" | grep -q 'NEEDED.*libndbm'; then
		fail "$2 needs the shared libndbm, linked static"
	fi
}

# count_words PROGRAM: wordcount keeps its counts across runs.
count_words() {
	rm -f "$work/words.db"
	echo 'the cat and the hat' | $run "$1" "$work/words" >/dev/null || fail "$1 failed"
	expect "$1" "$(echo 'The cat, the HAT.' | $run "$1" "$work/words")" "and 1
cat 2
hat 2
the 4"
}

# keep_settings PROGRAM
keep_settings() {
	rm -f "$work/conf.db"
	$run "$1" "$work/conf" colour=blue size=10 >/dev/null || fail "$1 failed"
	expect "$1" "$($run "$1" "$work/conf" colour=red)" "colour=red
size=10"
}

# A program linked with -static and nothing but pkg-config --static's
# flags must link and run.  The one excuse is a library the link needs
# that the system ships no archive of (Debian has none of
# libgssapi_krb5, which libcurl needs); a missing symbol is never one.
fully_static() {
	program=$work/static/wordcount-static
	# shellcheck disable=SC2086
	if cc -static -std=c99 $(pc --cflags) "$src/examples/wordcount/wordcount.c" \
		-o "$program" $(pc --static --libs) 2>"$work/static.log"; then
		! readelf -d "$program" | grep -q NEEDED || fail "$program is not static"
		count_words "$program"
		return
	fi
	missing=$(sed -n 's/.*cannot find -l\([^ :]*\).*/\1/p' "$work/static.log" | sort -u)
	for name in $missing; do
		[ "$(cc -print-file-name="lib$name.a")" = "lib$name.a" ] ||
			{ cat "$work/static.log" >&2; fail "no fully static link, though lib$name.a exists"; }
	done
	if [ -z "$missing" ] || grep -q 'undefined reference' "$work/static.log"; then
		cat "$work/static.log" >&2
		fail "pkg-config --static gives too little for a fully static link"
	fi
	echo "no fully static link: the system has no archive of" $missing
}

examples() {
	kind=$1
	out=$work/$kind
	mkdir -p "$out"
	cflags=$(pc --cflags)
	# The directory of the headers alone, or nothing where the compiler
	# looks anyway: no flag of a package the library uses.
	for flag in $cflags; do
		expect "pkg-config --cflags" "$flag" "-I$(pc --variable=includedir)"
	done
	if [ "$kind" = static ]; then
		libs=$(pc --static --libs)
		# Beside a shared libndbm, -lndbm would pick the shared one.
		[ ! -e "$libdir/libndbm.so" ] || libs=$(echo "$libs" | sed 's/\(^\| \)-lndbm\( \|$\)/\1-l:libndbm.a\2/')
	else
		libs=$(pc --libs)
	fi
	for program in tests/c_handle_test.c examples/wordcount/wordcount.c; do
		name=$(basename "$program" .c)
		# shellcheck disable=SC2086
		cc -std=c99 -Wall -Wextra -Wpedantic -Werror $flags $cflags "$src/$program" \
			-o "$out/$name" $libs || fail "$kind: cannot build $program with pkg-config"
		linked_alone "$kind" "$out/$name"
	done
	$run "$out/c_handle_test" >/dev/null || fail "$kind: c_handle_test failed"
	count_words "$out/wordcount"

	[ "$kind" = shared ] || fully_static
	use_static=OFF
	[ "$kind" = shared ] || use_static=ON
	mkdir -p "$out/c-project"
	cat >"$out/c-project/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(wordcount LANGUAGES C)
find_package(ndbm 1 REQUIRED)
add_executable(wordcount "$src/examples/wordcount/wordcount.c")
target_link_libraries(wordcount PRIVATE ndbm::ndbm)
CMAKE
	for project in "$out/c-project" "$src/examples/settings"; do
		dir=$out/$(basename "$project")-build
		cmake -S "$project" -B "$dir" -G Ninja -DCMAKE_PREFIX_PATH="${pc_prefix:-$prefix}" \
			-DNDBM_USE_STATIC_LIBS=$use_static -DCMAKE_BUILD_TYPE=Debug \
			-DCMAKE_C_FLAGS="-Wall -Wextra -Wpedantic -Werror $flags" \
			-DCMAKE_CXX_FLAGS="-Wall -Wextra -Wpedantic -Werror $flags" \
			-DCMAKE_EXE_LINKER_FLAGS="$flags" >"$work/cmake.log" 2>&1 &&
			cmake --build "$dir" >>"$work/cmake.log" 2>&1 ||
			{ cat "$work/cmake.log" >&2; fail "$kind: cannot build $project with find_package"; }
	done
	linked_alone "$kind" "$out/c-project-build/wordcount"
	count_words "$out/c-project-build/wordcount"
	linked_alone "$kind" "$out/settings-build/settings"
	keep_settings "$out/settings-build/settings"
}

headers_in_cxx98() {
	printf '#include <ndbm.h>\n#include <ndbm/db.h>\n' |
		c++ -std=c++98 -Wall -Wextra -Wpedantic -Werror $(pc --cflags) -fsyntax-only -x c++ - ||
		fail "the installed headers do not compile as C++98"
}
