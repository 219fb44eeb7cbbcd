#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs a fuzzer briefly from the corpus kept in the repository, which it
# reads but never writes: the inputs it finds, and any that fails, go to
# WORK.  The same seed makes the same run.
#   run_fuzzer.sh FUZZER CORPUS WORK RUNS SECONDS
set -eu
fuzzer=$1 corpus=$2 work=$3 runs=$4 seconds=$5
rm -rf "$work"
mkdir -p "$work/found"
exec "$fuzzer" -seed=1 -runs="$runs" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$work/" "$work/found" "$corpus"
