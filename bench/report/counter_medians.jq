# SPDX-License-Identifier: MIT
# One line for each timing counter of each benchmark of a Google Benchmark
# JSON report: the benchmark's name without the iteration and timing
# suffixes, the counter's name (STORE_ns, nanoseconds per call,
# ratio_STORE, or either with a prefix, or A_over_B), and its median,
# smallest and largest over the repetitions (the statistics "min" and
# "max" the benchmark adds; the median again where it has none).
[.benchmarks[] | select(.aggregate_name == "median" or .aggregate_name == "min" or .aggregate_name == "max")]
| group_by(.run_name)[]
| (.[0].run_name | sub("/iterations:[0-9]+"; "") | sub("/real_time$"; "")) as $name
| (map({(.aggregate_name): .}) | add) as $by
| $by.median
| to_entries[]
| select(.key | test("_ns$|ratio_|_over_"))
| .key as $counter
| [$name, $counter, .value, ($by.min[$counter] // .value), ($by.max[$counter] // .value)]
| @tsv
