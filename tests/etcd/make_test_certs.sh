#!/bin/sh
# SPDX-License-Identifier: MIT
# Usage: make_test_certs.sh DIR
# Writes a throwaway CA (ca.crt), a server certificate for 127.0.0.1
# (server.crt, server.key) and a client certificate (client.crt,
# client.key) into DIR, valid for two days.
set -eu
cd "$1"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1" 2>/dev/null; }
key ca.key
openssl req -x509 -new -key ca.key -out ca.crt -days 2 -subj /CN=ndbm-test-ca 2>/dev/null
for who in server client; do
	key $who.key
	# etcd's gateway refuses a client certificate with a CommonName once
	# authentication is on.
	openssl req -new -key $who.key -out $who.csr -subj /O=ndbm-test-$who 2>/dev/null
	if [ $who = server ]; then
		printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth,clientAuth\n' > $who.ext
	else
		printf 'extendedKeyUsage=clientAuth\n' > $who.ext
	fi
	openssl x509 -req -in $who.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out $who.crt \
		-days 2 -extfile $who.ext 2>/dev/null
done
