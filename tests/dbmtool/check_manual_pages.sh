#!/bin/sh
# SPDX-License-Identifier: MIT
# Usage: check_manual_pages.sh MAN_DIR
# Every manual page renders with man, without a single warning.
set -eu
status=0
for page in "$1"/*.[1-9]; do
	warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
	if [ -n "$warnings" ]; then
		echo "$page: $warnings"
		status=1
	fi
	MANWIDTH=80 man -l "$page" 2>/dev/null | grep -q '^NAME' || {
		echo "$page: no NAME section rendered"
		status=1
	}
done
exit $status
