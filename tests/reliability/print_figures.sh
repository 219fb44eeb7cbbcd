#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs the whole suite of a build directory and prints what each test
# tried, the "[ figures  ]" lines RELIABILITY.md quotes.
#   print_figures.sh BUILD_DIR
set -eu
ctest --test-dir "$1" -V -j "$(nproc)" 2>&1 |
  grep -E '\[ figures  \]|Done [0-9]+ runs|tests passed|tests failed' |
  sed -e 's/^[0-9]*: //'
