#!/bin/sh
# SPDX-License-Identifier: MIT
# Usage: check_test_summary.sh SOURCE_DIR
# What scripts/test ends with, made by scripts/test-summary from a real
# ctest run of a small project: a test that passes, one that is skipped,
# two that fail.  The summary counts them and names the failed ones; the
# failures show each failed test's own output and nothing of the others'.
set -eu
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
	echo "check_test_summary: $*" >&2
	exit 1
}

cat >"$work/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(summary NONE)
enable_testing()
add_test(NAME passes COMMAND sh -c "echo output-of-a-pass")
add_test(NAME Suite.Fails COMMAND sh -c "echo output-of-the-first-failure; exit 1")
add_test(NAME skipped COMMAND sh -c "exit 77")
set_tests_properties(skipped PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME Suite.FailsToo COMMAND sh -c "echo output-of-the-second-failure; exit 3")
CMAKE
cmake -S "$work" -B "$work/build" >/dev/null
! ctest --test-dir "$work/build" --output-on-failure -j 4 >"$work/ctest.log" 2>&1 || fail "ctest passed"

summary=$(sh "$src/scripts/test-summary" plain "$work/ctest.log" 125)
expected="plain: 4 tests, 1 passed, 2 failed, 1 skipped, 2 min 5 s (log: $work/ctest.log)
  failed: Suite.Fails, Suite.FailsToo"
[ "$summary" = "$expected" ] || fail "summary: expected '$expected', got '$summary'"

failures=$(sh "$src/scripts/test-summary" --failures plain "$work/ctest.log")
for line in "---- plain: Suite.Fails" output-of-the-first-failure "---- plain: Suite.FailsToo" \
	output-of-the-second-failure; do
	printf '%s\n' "$failures" | grep -qxF -- "$line" || fail "failures: no line '$line' in '$failures'"
done
! printf '%s\n' "$failures" | grep -q output-of-a-pass || fail "failures: a passing test's output shown"
[ "$(printf '%s\n' "$failures" | grep -c '^----')" -eq 2 ] || fail "failures: not two blocks"
echo "check_test_summary: counts, names and the failures' output"
