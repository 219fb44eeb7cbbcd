// SPDX-License-Identifier: MIT
#include "etcd_settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::string env(const char *name)
{
	const char *value = std::getenv(name);
	return value != nullptr ? value : "";
}

// Reads a positive decimal from the environment into value, if it is set.
bool read_count(const char *name, auto &value)
{
	std::string text = env(name);
	if (text.empty())
		return true;
	char *end = nullptr;
	errno = 0;
	unsigned long long n = std::strtoull(text.c_str(), &end, 10);
	if (errno != 0 || *end != '\0' || n == 0 || text[0] == '-')
		return false;
	value = static_cast<std::remove_reference_t<decltype(value)>>(n);
	return true;
}

int read_password(const std::string &path, std::string &password)
{
	FILE *file = std::fopen(path.c_str(), "re");
	if (file == nullptr)
		return errno;
	int c;
	while ((c = std::fgetc(file)) != EOF && c != '\n')
		password += static_cast<char>(c);
	int err = std::ferror(file) ? EIO : 0;
	std::fclose(file);
	if (!password.empty() && password.back() == '\r')
		password.pop_back();
	return err;
}

}  // namespace

EtcdSettings::~EtcdSettings()
{
	wipe_secret(password);
}

int read_etcd_settings(EtcdSettings &s)
{
	s.ca_file = env("NDBM_ETCD_CACERT");
	s.cert_file = env("NDBM_ETCD_CERT");
	s.key_file = env("NDBM_ETCD_KEY");
	s.user = env("NDBM_ETCD_USER");
	if (!read_count("NDBM_ETCD_DEADLINE_MS", s.deadline_ms) ||
	    !read_count("NDBM_ETCD_MAX_REQUEST_BYTES", s.max_request_bytes) ||
	    !read_count("NDBM_ETCD_MAX_TXN_OPS", s.max_txn_ops))
		return EINVAL;
	std::string password_file = env("NDBM_ETCD_PASSWORD_FILE");
	if (!password_file.empty())
		return read_password(password_file, s.password);
	return 0;
}

void wipe_secret(std::string &secret) noexcept
{
	volatile char *bytes = secret.data();
	for (size_t i = 0; i < secret.size(); i++)
		bytes[i] = 0;
	secret.clear();
}
