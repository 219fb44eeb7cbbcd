#!/bin/sh
# SPDX-License-Identifier: MIT
# Usage: build_probe.sh CC INCLUDE_DIR OUTPUT
# Compiles public_types.c against the headers in INCLUDE_DIR into the
# shared object OUTPUT, with the debug information abidw reads.
set -eu
exec "$1" -std=c99 -g -O0 -fPIC -shared -I"$2" "$(dirname "$0")/public_types.c" \
	-Wl,-soname,libndbm-public-types.so -o "$3"
