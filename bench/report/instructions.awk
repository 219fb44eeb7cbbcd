# SPDX-License-Identifier: MIT
# Reads callgrind_annotate's listing for a run of adapter_calls OP CALLS
# and prints OP and the instructions the adapter function spent of its
# own per call.
$0 ~ "__dbm_" op "13 \\[" {
	gsub(",", "", $1)
	printf "%s\t%.2f\n", op, $1 / calls
	found = 1
}
END {
	if (!found)
		printf "%s\t?\n", op
}
