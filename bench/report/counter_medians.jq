# One line for each timing counter of each benchmark of a Google Benchmark
# JSON report: the benchmark's name without the iteration and timing
# suffixes, the counter's name (STORE_ns, nanoseconds per call, or
# ratio_STORE) and its median over the repetitions.
.benchmarks[]
| select(.aggregate_name == "median")
| (.run_name | sub("/iterations:[0-9]+"; "") | sub("/real_time$"; "")) as $name
| to_entries[]
| select(.key | test("_ns$|^ratio_"))
| [$name, .key, .value]
| @tsv
