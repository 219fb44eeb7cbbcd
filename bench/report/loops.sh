# SPDX-License-Identifier: MIT
# Sourced by scripts/bench and scripts/bench-lmdb: one store's job in a
# loop (bench/store_loop), timed in rounds that take turns between
# stores, and counted under strace and callgrind.  Each store's database
# is the whole of a directory of its own, DIR/db (contender.h's path
# DIR/db, DIR/db.mdb, DIR/db.kch), so that a run starts from a copy of it
# and every run of a job meets the same bytes.  Needs $bin and $raw.

# The path contenders.h takes for STORE's database in DIR.
loop_path() {
  case $1 in
    ndbm) echo "$2/db" ;;
    lmdb-engine) echo "lmdb://$2/db" ;;
    sqlite | sqlite-full) echo "$2/db.db" ;;
    lmdb | lmdb-nosync) echo "$2/db.mdb" ;;
    rocksdb) echo "$2/db" ;;
    kyoto) echo "$2/db.kch" ;;
  esac
}

# The name store_loop knows STORE by: the LMDB engine is ndbm's.
loop_contender() {
  case $1 in
    lmdb-engine) echo ndbm ;;
    *) echo "$1" ;;
  esac
}

# loop_database STORE DIR RECORDS BYTES ORDER: makes STORE's database in
# DIR; SQLite's is the file engine's, made likewise.
loop_database() {
  local store=$1 dir=$2
  rm -rf "$dir"
  mkdir -p "$dir"
  case $store in
    sqlite | sqlite-full)
      "$bin/make_database" ndbm "$dir/db" "$3" "$4" "$5"
      rm -f "$dir/db.db-wal" "$dir/db.db-shm" ;;
    lmdb-engine) "$bin/make_database" ndbm "lmdb://$dir/db" "$3" "$4" "$5" ;;
    lmdb-nosync) "$bin/make_database" lmdb "$dir/db.mdb" "$3" "$4" "$5" ;;
    *) "$bin/make_database" "$store" "$(loop_path "$store" "$dir")" "$3" "$4" "$5" ;;
  esac
}

# loop_run STORE DIR JOB RECORDS BYTES COUNT [WRAPPER...]: runs the job,
# under WRAPPER when one is given, on a fresh copy of DIR's database when
# the job writes, on DIR's own when it only reads, and prints
# store_loop's line.
loop_run() {
  local store=$1 dir=$2 job=$3 records=$4 bytes=$5 count=$6 at=$2
  shift 6
  case $job in replace*) at=$dir.run ;; esac
  if [ "$at" != "$dir" ]; then
    rm -rf "$at"
    cp -a "$dir" "$at"
  fi
  "$@" "$bin/store_loop" "$(loop_contender "$store")" "$(loop_path "$store" "$at")" \
    "$job" "$records" "$bytes" "$count"
  [ "$at" = "$dir" ] || rm -rf "$at"
}

# loop_counts STORE DIR JOB RECORDS BYTES N FUNCTION...: the system calls
# (strace) and instructions and calls of each FUNCTION named (callgrind)
# that one call of the job costs, from runs of N and 2N calls, as lines
# STORE/JOB, what, per call.
loop_counts() {
  local store=$1 dir=$2 job=$3 records=$4 bytes=$5 n=$6
  shift 6
  local who=$store/$job
  for k in "$n" "$((2 * n))"; do
    loop_run "$store" "$dir" "$job" "$records" "$bytes" "$k" \
      strace -f -c -o "$raw/loop.strace.$k" >/dev/null
    loop_run "$store" "$dir" "$job" "$records" "$bytes" "$k" \
      valgrind --tool=callgrind --callgrind-out-file="$raw/loop.callgrind.$k" >/dev/null 2>&1
  done
  bench/report/per_call syscalls "$who" "$raw/loop.strace.$n" "$raw/loop.strace.$((2 * n))" "$n"
  bench/report/per_call callgrind "$who" "$raw/loop.callgrind.$n" "$raw/loop.callgrind.$((2 * n))" \
    "$n" "$@"
  rm -f "$raw"/loop.strace.* "$raw"/loop.callgrind.*
}

# loop_rounds ROUNDS JOB RECORDS BYTES COUNT STORE:DIR...: ROUNDS rounds,
# each running the job once on every store, the store that leads turning
# from round to round; prints store_loop's lines, the round first.
loop_rounds() {
  local rounds=$1 job=$2 records=$3 bytes=$4 count=$5
  shift 5
  local stores=("$@") n=$#
  for ((round = 0; round < rounds; round++)); do
    for ((k = 0; k < n; k++)); do
      local pair=${stores[(round + k) % n]}
      printf '%d\t%s\t' "$round" "${pair%%:*}"
      loop_run "${pair%%:*}" "${pair#*:}" "$job" "$records" "$bytes" "$count"
    done
  done
}
