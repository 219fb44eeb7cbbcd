#!/bin/sh
# Usage: install_test.sh BUILD_DIR SOURCE_DIR [EXTRA_FLAGS...]
# Installs the build into a fresh prefix and builds a C99 program against
# the installed headers and -lndbm, as a user of the library would.
set -eu
build=$1 src=$2
shift 2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(find "$prefix" -name 'libndbm.so' -printf '%h\n' | head -n 1)
cc -std=c99 -Wall -Wextra -Wpedantic -Werror "$@" -I"$prefix/include" \
	"$src/tests/c_handle_test.c" -o "$prefix/c_handle_test" \
	-L"$libdir" -Wl,-rpath,"$libdir" -lndbm
"$prefix/c_handle_test"
nm -D --defined-only "$libdir/libndbm.so"
