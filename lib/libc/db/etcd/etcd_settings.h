// SPDX-License-Identifier: MIT
// What the environment says about reaching a cluster.  Secrets are named
// by files, never given in a variable or in the database's name:
//   NDBM_ETCD_CACERT         CA certificates to verify members by; with it
//                            or NDBM_ETCD_CERT, members are reached by https
//   NDBM_ETCD_CERT           client certificate (PEM)
//   NDBM_ETCD_KEY            the client certificate's private key (PEM)
//   NDBM_ETCD_USER           the etcd user to authenticate as
//   NDBM_ETCD_PASSWORD_FILE  a file whose first line is that user's password
//   NDBM_ETCD_DEADLINE_MS    how long one call keeps retrying (default 15000)
//   NDBM_ETCD_MAX_REQUEST_BYTES  the cluster's --max-request-bytes (1572864)
//   NDBM_ETCD_MAX_TXN_OPS    the cluster's --max-txn-ops (128)
#pragma once

#include <cstddef>
#include <string>

struct EtcdSettings {
	std::string ca_file, cert_file, key_file;
	std::string user;
	std::string password;  // read from the password file; wiped when done
	long deadline_ms = 15000;
	size_t max_request_bytes = 1572864;
	size_t max_txn_ops = 128;

	EtcdSettings() = default;
	EtcdSettings(const EtcdSettings &) = delete;
	EtcdSettings &operator=(const EtcdSettings &) = delete;
	~EtcdSettings();

	bool tls() const { return !ca_file.empty() || !cert_file.empty(); }
};

// Fills settings from the environment.  Returns 0, or the errno of a
// password file that cannot be read, or EINVAL for a number that is none.
int read_etcd_settings(EtcdSettings &settings);

// Overwrites a secret's bytes before its memory is given back.
void wipe_secret(std::string &secret) noexcept;
