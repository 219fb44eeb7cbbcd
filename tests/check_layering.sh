#!/bin/sh
# SPDX-License-Identifier: MIT
# Usage: check_layering.sh OBJECT...
# The ndbm layer's objects refer to no engine: the only library symbols
# they use are the engine table's.
set -u
status=0
for obj in "$@"; do
	nm -uC "$obj" | awk '{print $2}' | grep -E 'sqlite|file_|etcd|Db\b' &&
		{ echo "$obj refers to an engine"; status=1; }
done
[ $status -eq 0 ] && echo "layering: the ndbm layer reaches engines only through the engine table"
exit $status
