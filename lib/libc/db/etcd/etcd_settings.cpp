// SPDX-License-Identifier: MIT
// Names and the environment, as etcd_settings.h states them.  The
// password is read with plain read(2) into a buffer of its own; every
// buffer that held it is wiped before it is given back.
#include "etcd_settings.h"

#include "../kit/engine_kit.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

const char scheme[] = "etcd";
// A password file's first read; the buffer doubles from there.  Larger
// than a string's inline buffer, so the password lives on the heap.
constexpr size_t first_password_bytes = 256;

bool valid_port(const std::string &port)
{
	if (port.empty() || port.size() > 5 || port[0] == '0')
		return false;
	for (char c : port)
		if (c < '0' || c > '9')
			return false;
	return std::stoul(port) <= 65535;
}

// Reads one HOST:PORT; returns false when it has no such form.
bool parse_member(const std::string &text, EtcdMember &out)
{
	size_t colon;
	if (!text.empty() && text[0] == '[') {
		size_t close = text.find(']');
		if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
			return false;
		out.host = text.substr(1, close - 1);
		colon = close + 1;
	} else {
		colon = text.rfind(':');
		if (colon == std::string::npos || text.find(':') != colon)
			return false;
		out.host = text.substr(0, colon);
	}
	out.port = text.substr(colon + 1);
	return !out.host.empty() && valid_port(out.port);
}

std::string env(const char *name)
{
	const char *value = std::getenv(name);
	return value != nullptr ? value : "";
}

// Reads a decimal from the environment into value, if it is set: one
// above 0, or 0 as well when zero_allowed.
bool read_count(const char *name, auto &value, bool zero_allowed = false)
{
	std::string text = env(name);
	if (text.empty())
		return true;
	char *end = nullptr;
	errno = 0;
	unsigned long long n = std::strtoull(text.c_str(), &end, 10);
	if (errno != 0 || *end != '\0' || (n == 0 && !zero_allowed) || text[0] == '-')
		return false;
	value = static_cast<std::remove_reference_t<decltype(value)>>(n);
	return true;
}

// Makes room for more bytes after used in buffer: a buffer twice as large,
// the old one wiped before it is given back.
void grow(std::string &buffer, size_t used)
{
	std::string larger(buffer.size() * 2, '\0');
	std::memcpy(larger.data(), buffer.data(), used);
	wipe_secret(buffer);
	buffer.swap(larger);
}

// Reads the first line of the file at path into password, with no copy of
// its bytes left behind: no stdio buffer, and every buffer outgrown wiped.
int read_password(const std::string &path, std::string &password)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return errno;
	std::string buffer(first_password_bytes, '\0');
	size_t used = 0;
	int err = 0;
	while (std::memchr(buffer.data(), '\n', used) == nullptr) {
		if (used == buffer.size())
			grow(buffer, used);
		ssize_t n = read(fd, buffer.data() + used, buffer.size() - used);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			err = n < 0 ? EIO : 0;
			break;
		}
		used += static_cast<size_t>(n);
	}
	close(fd);
	const char *newline = static_cast<const char *>(std::memchr(buffer.data(), '\n', used));
	size_t length = newline != nullptr ? static_cast<size_t>(newline - buffer.data()) : used;
	if (length > 0 && buffer[length - 1] == '\r')
		length--;
	std::memset(buffer.data() + length, 0, buffer.size() - length);
	buffer.resize(length);
	wipe_secret(password);
	password.swap(buffer);
	return err;
}

// 0 when path is empty or names a file this process can open for
// reading, else open(2)'s errno.
int check_readable(const std::string &path)
{
	if (path.empty())
		return 0;
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return errno;
	close(fd);
	return 0;
}

}  // namespace

int parse_etcd_name(const char *name, EtcdName &out)
{
	const char *after = nullptr;
	if (!has_scheme(name, scheme, &after))
		return EINVAL;
	std::string rest(after);
	size_t slash = rest.find('/');
	if (slash == std::string::npos || slash + 1 == rest.size())
		return EINVAL;
	out.prefix = rest.substr(slash + 1);
	out.members.clear();
	std::string list = rest.substr(0, slash);
	for (size_t start = 0;;) {
		size_t comma = list.find(',', start);
		EtcdMember member;
		if (!parse_member(list.substr(start, comma - start), member))
			return EINVAL;
		out.members.push_back(member);
		if (comma == std::string::npos)
			return 0;
		start = comma + 1;
	}
}

EtcdSettings::~EtcdSettings()
{
	wipe_secret(password);
}

int read_etcd_settings(EtcdSettings &s)
{
	s.tls.ca_file = env("NDBM_ETCD_CACERT");
	s.tls.cert_file = env("NDBM_ETCD_CERT");
	s.tls.key_file = env("NDBM_ETCD_KEY");
	for (const std::string *file : {&s.tls.ca_file, &s.tls.cert_file, &s.tls.key_file})
		if (int err = check_readable(*file))
			return err;
	s.user = env("NDBM_ETCD_USER");
	if (!read_count("NDBM_ETCD_DEADLINE_MS", s.deadline_ms, true) ||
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
	// Every byte up to the capacity: a shorter secret that was here
	// before may have left bytes past the size.
	secret.resize(secret.capacity());
	volatile char *bytes = secret.data();
	for (size_t i = 0; i < secret.size(); i++)
		bytes[i] = 0;
	secret.clear();
}
