# SPDX-License-Identifier: MIT
# One line for each benchmark of a Google Benchmark JSON report: its name
# without the iteration and timing suffixes, and the median real time in
# nanoseconds per call (per key for a walk, whose "keys" counter says how
# many keys one call walked).
.benchmarks[]
| select(.aggregate_name == "median")
| [ (.run_name | sub("/iterations:[0-9]+"; "") | sub("/real_time$"; "")),
    (.real_time * {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[.time_unit] / (.keys // 1)) ]
| @tsv
