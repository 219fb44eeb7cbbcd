#!/bin/sh
# SPDX-License-Identifier: MIT
# Usage: check_layering.sh OBJECT...
# The ndbm layer's objects refer to nothing of the library but the
# engine table: every symbol they leave undefined is on the allow-list
# below, a name the implementation reserves (the C and C++ runtimes', the
# sanitizers'), the C++ standard library's, or a function of the C
# library.  Anything else, an engine or the kit, fails the check.
set -u
engine_table='resolve_name(char const*, ResolvedName&)
engine_of_handle(__db const*)
engine_name(db_engine const*)'
libc=$(${CC:-cc} -print-file-name=libc.so.6 2>/dev/null)
[ -f "$libc" ] || libc=$(ldconfig -p | awk '/libc\.so\.6 / { print $NF; exit }')
c_library=$(nm -D --defined-only "$libc" | awk '{ sub(/@.*/, "", $3); print $3 }')
allowed() {
	case $1 in
	_Z*)
		name=$(printf '%s\n' "$1" | c++filt)
		printf '%s\n' "$engine_table" | grep -qxF "$name" && return 0
		case $name in
		std::* | "operator new"* | "operator delete"* | "typeinfo for std::"* | "vtable for std::"* | \
			"vtable for __cxxabiv1::"* | __gnu_cxx::* | __cxxabiv1::*) return 0 ;;
		esac
		return 1 ;;
	__* | _Unwind_* | _GLOBAL_OFFSET_TABLE_) return 0 ;;
	*) printf '%s\n' "$c_library" | grep -qxF "$1" ;;
	esac
}
status=0
for obj in "$@"; do
	for symbol in $(nm -u "$obj" | awk '{ print $2 }'); do
		allowed "$symbol" && continue
		echo "$obj refers to $(printf '%s\n' "$symbol" | c++filt), which is not the engine table's"
		status=1
	done
done
[ $status -eq 0 ] && echo "layering: the ndbm layer reaches the library only through the engine table"
exit $status
