# SPDX-License-Identifier: MIT
# Sourced by write_tables and write_lmdb_tables: the awk that reads the
# raw figures of a run, and the tables both write.

# An integer with a comma between each group of three digits; KiB as MiB.
awk_numbers='
	function grouped(n,   s) {
		s = sprintf("%d", n)
		while (s ~ /[0-9][0-9][0-9][0-9]/) sub(/[0-9][0-9][0-9]($|,)/, ",&", s)
		return s
	}
	function mib(kib) { return sprintf("%.1f", kib / 1024) }
'
# Reads the figures of store.tsv (name operation/records/bytes/fill,
# counter, median, smallest, largest) as v[name "/" counter], lo[...] and
# hi[...], and those of processes.tsv, bulk.tsv and syncs.tsv.
awk_prelude="$awk_numbers"'
	FILENAME ~ /store.tsv$/ {
		split($1, p, "/")
		v[$1 "/" $2] = $3; lo[$1 "/" $2] = $4; hi[$1 "/" $2] = $5
		config = p[2] "/" p[3] "/" p[4]
		if (!(config in seen)) { seen[config] = 1; configs[++nc] = config }
		next
	}
	# processes.tsv: readers STORE N RATE; writer STORE N ALONE BESIDE
	# RATIO LEAST MOST; readers_beside_writer STORE N RATE;
	# log HOLDER PEAK_BYTES DATABASE_BYTES.
	FILENAME ~ /processes[^/]*[.]tsv$/ {
		if ($1 == "readers") readers[$2 "/" $3] = $4
		if ($1 == "writer") {
			alone[$2] = $4; beside[$2 "/" $3] = $5; kept[$2 "/" $3] = $6
			kept_range[$2 "/" $3] = sprintf("%.2f to %.2f", $7, $8)
		}
		if ($1 == "readers_beside_writer") with_writer[$2 "/" $3] = $4
		if ($1 == "log") { logs[++nlogs] = $2; log_peak[$2] = $3; log_db[$2] = $4 }
		next
	}
	FILENAME ~ /bulk.tsv$/ { bulk[$1] = $3; next }
	FILENAME ~ /syncs.tsv$/ { syncs[$1] = $2; next }
	# The median of ratio counter name, turned into ndbm time over the
	# peer time (the counters hold peer time over ndbm time), and the
	# same with its smallest and largest over the repetitions.
	function over(name) { return name in v && v[name] > 0 ? sprintf("%.2f", 1 / v[name]) : "?" }
	function digits(x) { return x < 0.1 ? sprintf("%.3f", x) : sprintf("%.2f", x) }
	function spread(name) {
		if (!(name in v) || lo[name] <= 0 || hi[name] <= 0) return "?"
		return digits(1 / v[name]) " (" digits(1 / hi[name]) "–" digits(1 / lo[name]) ")"
	}
	# Counter prefix of an operation, and its label.
	function prefix(op) { return op == "walk_keys" ? "keys_" : op == "walk_data" ? "data_" : "" }
	function bench(op) { return op ~ /^walk/ ? "walk" : op }
	function label(op) {
		if (op == "fetch_present") return "fetch, key present"
		if (op == "fetch_missing") return "fetch, key missing"
		if (op == "walk_keys") return "walk, keys only, per key"
		if (op == "walk_data") return "walk fetching each key'"'"'s data, per key"
		return op " (one commit each)"
	}
	function ndbm_ns(op, config) { return v[bench(op) "/" config "/" prefix(op) "ndbm_ns"] }
	function ratio(op, config, peer) { return over(bench(op) "/" config "/" prefix(op) "ratio_" peer) }
	function ratio_spread(op, config, peer) { return spread(bench(op) "/" config "/" prefix(op) "ratio_" peer) }
	function writes(op) { return op == "insert" || op == "replace" || op == "delete" }
'
operations="fetch_present fetch_missing insert replace delete walk_keys walk_data"

# Median, smallest and largest of a list of numbers separated by spaces.
awk_lists='
	function sorted(list, a,   n, i, j, t) {
		n = split(list, a, " ")
		for (i = 2; i <= n; ++i)
			for (j = i; j > 1 && a[j - 1] + 0 > a[j] + 0; --j) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
		return n
	}
	function median(list,   a, n) { n = sorted(list, a); return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2 }
	function least(list,   a) { sorted(list, a); return a[1] }
	function most(list,   a, n) { n = sorted(list, a); return a[n] }
'

# One row per operation and configuration: ndbm's time, and its time
# over each peer's, with the smallest and largest over the repetitions.
# LMDB with MDB_NOSYNC is shown for the writes alone: its reads are
# LMDB's.
# peers_table STORE.TSV [LANE]: LANE names what ran in ndbm's lane (the
# file engine unless given).
peers_table() {
	awk -F'\t' -v ops="$operations" -v lane="${2:-file engine}" "$awk_prelude"'
		END {
			print "| records | data bytes | filled in | operation | " lane " µs | ÷ SQLite | ÷ LMDB | ÷ LMDB, `MDB_NOSYNC` | ÷ RocksDB | ÷ Kyoto Cabinet |"
			print "|---:|---:|---|---|---:|---:|---:|---:|---:|---:|"
			n = split(ops, op, " ")
			for (c = 1; c <= nc; ++c) {
				split(configs[c], cfg, "/")
				for (i = 1; i <= n; ++i)
					printf "| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", grouped(cfg[1]), cfg[2], cfg[3], label(op[i]), digits(ndbm_ns(op[i], configs[c]) / 1000), ratio_spread(op[i], configs[c], "sqlite"), ratio_spread(op[i], configs[c], "lmdb"), writes(op[i]) ? ratio_spread(op[i], configs[c], "lmdb_nosync") : "", ratio_spread(op[i], configs[c], "rocksdb"), ratio_spread(op[i], configs[c], "kyoto")
			}
		}' "$1"
}

# processes_table PROCESSES.TSV: readers alone, the writer beside
# readers, and the log beside a writer when the file names it.
processes_table() {
	awk -F'\t' "$awk_prelude"'
		END {
			print "| reader processes | ndbm fetches/s | × one reader | ndbm, read-only handles | × one reader | LMDB | × one reader | ndbm ÷ LMDB |"
			print "|---:|---:|---:|---:|---:|---:|---:|---:|"
			for (n = 1; n <= 8; n *= 2)
				printf "| %d | %s | %.2f | %s | %.2f | %s | %.2f | %.3f |\n", n, grouped(readers["ndbm/" n]), readers["ndbm/" n] / readers["ndbm/1"], grouped(readers["ndbm-read-only/" n]), readers["ndbm-read-only/" n] / readers["ndbm-read-only/1"], grouped(readers["lmdb/" n]), readers["lmdb/" n] / readers["lmdb/1"], readers["ndbm/" n] / readers["lmdb/" n]
			print ""
			print "| one writer, replacing | alone, replaces/s | beside reader processes | replaces/s | ratio | ratio, smallest to largest round | the readers'"'"' fetches/s |"
			print "|---|---:|---:|---:|---:|---:|---:|"
			split("ndbm lmdb", stores, " ")
			for (i = 1; i <= 2; ++i)
				for (r = 4; r <= 8; r *= 2)
					printf "| %s | %s | %d | %s | %.2f | %s | %s |\n", stores[i] == "ndbm" ? "ndbm" : "LMDB (`MDB_NOMETASYNC`)", grouped(alone[stores[i]]), r, grouped(beside[stores[i] "/" r]), kept[stores[i] "/" r], kept_range[stores[i] "/" r], grouped(with_writer[stores[i] "/" r])
			if (nlogs == 0) exit
			print ""
			print "| beside the writer, another process holds | peak log (-wal) MiB | database MiB |"
			print "|---|---:|---:|"
			for (i = 1; i <= nlogs; ++i)
				printf "| %s | %s | %s |\n", logs[i] == "none" ? "nothing" : logs[i] == "fetched-once" ? "a handle that fetched once, then sleeps" : "a handle whose walk is paused after 16 keys", mib(log_peak[logs[i]] / 1024), mib(log_db[logs[i]] / 1024)
		}' "$1"
}

