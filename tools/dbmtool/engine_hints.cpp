// SPDX-License-Identifier: MIT
#include "engine_hints.h"

#include "output.h"

#include <ndbm/db.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace {

// The members an etcd name lists, as HOST:PORT separated by commas.
std::string members_of(const std::string &name)
{
	size_t start = name.find("://");
	if (start == std::string::npos)
		return "";
	start += 3;
	size_t end = name.find('/', start);
	std::string members = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
	for (size_t comma = members.find(','); comma != std::string::npos; comma = members.find(',', comma + 2))
		members.replace(comma, 1, ", ");
	return members;
}

std::string etcd_hint(const std::string &name, int err)
{
	switch (err) {
	case ECONNREFUSED:
	case EHOSTUNREACH:
	case ENETUNREACH:
		return "no etcd member can be reached at " + members_of(name);
	case ENXIO:
		return "no etcd member's host name has an address: " + members_of(name);
	case EPROTO:
		return "TLS: a member speaks https and NDBM_ETCD_CACERT is not set, or plain http and it is";
	case EKEYREJECTED:
		return "TLS: a member's certificate is not one NDBM_ETCD_CACERT verifies";
	case ENOKEY:
		return "TLS: a member asks for a client certificate, which NDBM_ETCD_CERT and NDBM_ETCD_KEY "
		       "do not give";
	case ETIMEDOUT:
		return "no quorum of the etcd cluster answered in time; see --wait";
	case E2BIG:
		return "more than one etcd transaction takes: 127 stores, or --max-request-bytes, 1.5 MiB by "
		       "default; a load into a new prefix takes any number of records";
	case ENOTSUP:
		return "etcd compacts the whole cluster: etcdctl compact, etcdctl defrag";
	default:
		return "";
	}
}

}  // namespace

std::string engine_hint(const std::string &name, int err)
{
	const char *engine = nullptr;
	char path[PATH_MAX];
	if (db_resolve(name.c_str(), &engine, path, sizeof path) != 0 || std::strcmp(engine, "etcd") != 0)
		return "";
	std::string hint = etcd_hint(name, err);
	return hint.empty() ? "" : " (" + hint + ")";
}

std::string damage_hint(const std::string &shown, const std::string &engine)
{
	std::string name = escaped(shown);
	std::string hint = "; the database may be damaged: 'dbmtool " + name + " check' tells";
	if (engine == "sqlite")
		hint += ", and 'dbmtool " + name + " salvage' writes what can still be read";
	return hint;
}
