#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs the reliability tests and the fuzzers of a build directory and
# prints what each tried, the figures RELIABILITY.md quotes.
#   print_figures.sh BUILD_DIR
set -eu
ctest --test-dir "$1" -R '^(Reliability|Cases/Reliability|fuzz_|PowerCut|Workloads/PowerCut)' -V 2>&1 |
  grep -E '\[ figures  \]|Done [0-9]+ runs|tests passed|tests failed' |
  sed -e 's/^[0-9]*: //'
