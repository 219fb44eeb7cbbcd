// SPDX-License-Identifier: MIT
// What a name and the environment say about reaching a cluster.
//
// A name is etcd://HOST:PORT[,HOST:PORT...]/PREFIX, the scheme in any
// case (the kit's grammar), HOST a name or an IPv6 address in brackets.
//
// Secrets are named by files, never given in a variable or in the name:
//   NDBM_ETCD_CACERT         CA certificates to verify members by; with it
//                            or NDBM_ETCD_CERT, members are reached by https
//   NDBM_ETCD_CERT           client certificate (PEM)
//   NDBM_ETCD_KEY            the client certificate's private key (PEM)
//   NDBM_ETCD_USER           the etcd user to authenticate as
//   NDBM_ETCD_PASSWORD_FILE  a file whose first line is that user's password
//   NDBM_ETCD_DEADLINE_MS    how long one call, the open included, keeps
//                            trying to reach a quorum, unless db_set_wait
//                            says (0 tries each member once)
//   NDBM_ETCD_MAX_REQUEST_BYTES  the cluster's --max-request-bytes
//   NDBM_ETCD_MAX_TXN_OPS    the cluster's --max-txn-ops
// Each is etcd_tuning.h's figure unless the environment sets it.
#pragma once

#include "etcd_tuning.h"

#include <cstddef>
#include <string>
#include <vector>

struct EtcdMember {
	std::string host;  // a host name or address, without brackets
	std::string port;  // decimal, 1 to 65535
};

struct EtcdName {
	std::vector<EtcdMember> members;
	std::string prefix;  // any bytes but NUL, never empty
};

// Reads name.  Returns 0, or EINVAL when it has no such form.
int parse_etcd_name(const char *name, EtcdName &out);

// The TLS files of the settings, each checked readable.
struct EtcdTls {
	std::string ca_file, cert_file, key_file;
	bool on() const { return !ca_file.empty() || !cert_file.empty(); }
};

struct EtcdSettings {
	EtcdTls tls;
	std::string user;
	// Read from the password file into memory of its own (never the
	// string's inline buffer, so that moving it copies no byte); wiped
	// when done.
	std::string password;
	long deadline_ms = etcd_tuning::deadline_ms;
	size_t max_request_bytes = etcd_tuning::max_request_bytes;
	size_t max_txn_ops = etcd_tuning::max_txn_ops;

	EtcdSettings() = default;
	EtcdSettings(const EtcdSettings &) = delete;
	EtcdSettings &operator=(const EtcdSettings &) = delete;
	~EtcdSettings();
};

// Fills settings from the environment.  Returns 0, or the errno of a file
// named that cannot be read, as open(2) gives it, or EINVAL for a number
// that is none.
int read_etcd_settings(EtcdSettings &settings);

// Overwrites every byte a secret's buffer holds, then empties it.
void wipe_secret(std::string &secret) noexcept;
