# SPDX-License-Identifier: MIT
# One line for each timing counter of each benchmark of a Google Benchmark
# JSON report: the benchmark's name without the iteration and timing
# suffixes, the counter's name (STORE_ns, nanoseconds per call,
# ratio_STORE, or either with a prefix, or A_over_B) and its median over
# the repetitions.
.benchmarks[]
| select(.aggregate_name == "median")
| (.run_name | sub("/iterations:[0-9]+"; "") | sub("/real_time$"; "")) as $name
| to_entries[]
| select(.key | test("_ns$|ratio_|_over_"))
| [$name, .key, .value]
| @tsv
