// SPDX-License-Identifier: MIT
// The requests the etcd engine makes, made directly through libcurl and
// nlohmann-json: the floor the engine's cost is measured against.  One
// easy handle, its connection reused, against one member.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <string>
#include <vector>

class EtcdDirect {
public:
	// member is http://HOST:PORT; prefix as in the dbm_open name.
	EtcdDirect(const std::string &member, const std::string &prefix);
	EtcdDirect(const EtcdDirect &) = delete;
	EtcdDirect &operator=(const EtcdDirect &) = delete;
	~EtcdDirect();

	// Each returns false when the cluster did not answer as expected.
	bool fetch(const std::string &key, std::string &data);
	bool store(const std::string &key, const std::string &data);
	// Reads every record in key order in batches of growing size, as the
	// engine's walk does; returns the number of records, or -1.
	long walk();

private:
	bool post(const char *path, const std::string &body);
	int64_t revision_of_answer() const;

	CURL *curl_;
	curl_slist *headers_ = nullptr;
	std::string member_, prefix_, answer_;
	int64_t receipt_revision_ = 0;  // of this client's receipt key
	uint64_t calls_ = 0;
};

std::string base64(const std::string &bytes);
std::string unbase64(const std::string &text);
