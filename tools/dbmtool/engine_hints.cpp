// SPDX-License-Identifier: MIT
// The hints of engine_hints.h.  dbmtool knows no engine's internals: what
// failed is what the library says (db_last_failure), the schemes it names
// are those the library serves (db_resolve), of the engines this library
// builds in, and the settings it names are the etcd engine's environment
// (ndbm(3)), read as the engine reads them.
#include "engine_hints.h"

#include "output.h"

#include <ndbm/db.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// The engines built into this library that a name "scheme://..." reaches.
const char *const built_in_schemes[] = {"etcd", "lmdb"};

const char etcd_form[] = "etcd://HOST:PORT[,HOST:PORT...]/PREFIX";

// The etcd engine's own figures when the environment sets none.
constexpr long default_deadline_ms = 15000;
constexpr size_t default_request_bytes = 1572864;
constexpr size_t default_txn_ops = 128;
// What a store's request spends beside its key and data, at most.
constexpr size_t request_overhead_bytes = 512;

// The scheme of a name "scheme://...", or "" for a path.
std::string scheme_of(const std::string &name)
{
	size_t colon = name.find("://");
	if (colon == std::string::npos || colon == 0 || name.find('/') < colon)
		return "";
	return name.substr(0, colon);
}

bool serves(const char *scheme)
{
	const char *engine = nullptr;
	char path[PATH_MAX];
	std::string probe = std::string(scheme) + "://127.0.0.1:1/p";
	return db_resolve(probe.c_str(), &engine, path, sizeof path) == 0;
}

std::string known_schemes()
{
	std::string out;
	for (const char *scheme : built_in_schemes)
		if (serves(scheme))
			out += std::string(out.empty() ? "" : ", ") + scheme + "://";
	return out.empty() ? "none" : out;
}

// The members an etcd name lists, as HOST:PORT separated by commas.
std::string members_of(const std::string &name)
{
	size_t start = name.find("://");
	if (start == std::string::npos)
		return "";
	start += 3;
	size_t end = name.find('/', start);
	std::string members = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
	// The search resumes at comma + 2, past the comma and the space just put after it.
	for (size_t comma = members.find(','); comma != std::string::npos; comma = members.find(',', comma + 2))
		members.replace(comma, 1, ", ");
	return members;
}

bool valid_port(const std::string &port)
{
	if (port.empty() || port.size() > 5 || port[0] == '0' ||
		port.find_first_not_of("0123456789") != std::string::npos)
		return false;
	return std::stoul(port) <= 65535;
}

// What is wrong with member, one HOST:PORT of an etcd name, or "".
std::string member_problem(const std::string &member)
{
	size_t colon = member.rfind(':');
	size_t close = member.rfind(']');
	if (member.empty())
		return "an empty member";
	if (colon == std::string::npos || (close != std::string::npos && colon < close))
		return "no port after " + member;
	if (colon == 0 || (member[0] == '[' && close == std::string::npos))
		return "no host in " + member;
	if (!valid_port(member.substr(colon + 1)))
		return "port " + member.substr(colon + 1) + " is not one from 1 to 65535";
	return "";
}

// What is wrong with an etcd name, or "" when it has the engine's form.
std::string name_problem(const std::string &name)
{
	std::string rest = name.substr(name.find("://") + 3);
	size_t slash = rest.find('/');
	if (slash == std::string::npos)
		return "no /PREFIX";
	if (slash + 1 == rest.size())
		return "an empty PREFIX";
	std::string members = rest.substr(0, slash);
	for (size_t start = 0;;) {
		size_t comma = members.find(',', start);
		if (std::string problem = member_problem(members.substr(start, comma - start)); !problem.empty())
			return problem;
		if (comma == std::string::npos)
			return "";
		start = comma + 1;
	}
}

std::string seconds(double s)
{
	char text[32];
	std::snprintf(text, sizeof text, "%g s", s);
	return text;
}

// A setting of the etcd engine as it reads it, or fallback.
long long setting(const char *variable, long long fallback)
{
	const char *text = std::getenv(variable);
	char *end = nullptr;
	long long value = text != nullptr ? std::strtoll(text, &end, 10) : -1;
	return text != nullptr && *text != '\0' && *end == '\0' && value >= 0 ? value : fallback;
}

std::string timed_out(const HintContext &context)
{
	std::string words = "no quorum of the etcd cluster answered within ";
	if (context.wait_seconds)
		return words + seconds(*context.wait_seconds) + ", the deadline --wait set";
	long long ms = setting("NDBM_ETCD_DEADLINE_MS", default_deadline_ms);
	return words + seconds(static_cast<double>(ms) / 1000) +
		", the deadline NDBM_ETCD_DEADLINE_MS sets (15000 ms unless set); --wait sets another";
}

std::string too_big(const HintContext &context)
{
	long long limit = setting("NDBM_ETCD_MAX_REQUEST_BYTES", default_request_bytes);
	if (context.record_bytes + request_overhead_bytes > static_cast<size_t>(limit))
		return "a record of " + std::to_string(context.record_bytes) +
			" bytes, key and data, is larger than one etcd request takes: " + std::to_string(limit) +
			" bytes less a few hundred (NDBM_ETCD_MAX_REQUEST_BYTES, which must be the cluster's "
			"--max-request-bytes, 1572864 by default)";
	return "the etcd cluster refused a request as too large: its --max-request-bytes or --max-txn-ops "
	       "is below NDBM_ETCD_MAX_REQUEST_BYTES (" +
		std::to_string(limit) + ") or NDBM_ETCD_MAX_TXN_OPS (" +
		std::to_string(setting("NDBM_ETCD_MAX_TXN_OPS", default_txn_ops)) + "); set them to the cluster's";
}

// The library's words for the failure whose errno is err, or "".
std::string library_words(int err, const HintContext &context)
{
	return context.error == err ? context.what : "";
}

std::string etcd_hint(const std::string &name, int err, const HintContext &context)
{
	switch (err) {
	case ECONNREFUSED:
	case EHOSTUNREACH:
	case ENETUNREACH:
		return "no etcd member can be reached at " + members_of(name);
	case ENXIO:
		return "no etcd member's host name has an address: " + members_of(name);
	case ETIMEDOUT:
		return timed_out(context);
	case E2BIG:
		return too_big(context);
	case ENOSPC:
		return "the etcd cluster is out of space (--quota-backend-bytes): etcdctl compact, etcdctl defrag, "
		       "etcdctl alarm disarm";
	case EINVAL:
		if (std::string problem = name_problem(name); !problem.empty())
			return problem + "; an etcd name is " + etcd_form;
		return library_words(err, context);
	case ENOTSUP:
		if (std::string words = library_words(err, context); !words.empty())
			return words;
		return "etcd compacts the whole cluster: etcdctl compact, etcdctl defrag";
	default:
		return library_words(err, context);
	}
}

}  // namespace

void read_last_failure(const DB *db, HintContext &context)
{
	struct db_failure failure {};
	if (db_last_failure(db, &failure) != 0)
		return;
	context.error = failure.error;
	context.what = failure.what;
	context.where = failure.where;
}

std::string engine_hint(const std::string &name, int err, const HintContext &context)
{
	std::string scheme = scheme_of(name);
	if (scheme.empty())
		return "";
	if (err == EPROTONOSUPPORT)
		return " (no engine serves " + scheme + "://; the schemes there are: " + known_schemes() +
			", and a name without one is a file)";
	if (strcasecmp(scheme.c_str(), "etcd") != 0)
		return "";
	std::string hint = etcd_hint(name, err, context);
	return hint.empty() ? "" : " (" + hint + ")";
}

std::string scheme_typo_warning(const std::string &name)
{
	for (const char *scheme : built_in_schemes) {
		size_t n = std::strlen(scheme);
		if (name.size() > n + 2 && strncasecmp(name.c_str(), scheme, n) == 0 && name.compare(n, 2, ":/") == 0 &&
			name.compare(n, 3, "://") != 0)
			return "warning: taken as a file's path; a name of the " + std::string(scheme) +
				" engine begins " + scheme + "://" +
				(std::strcmp(scheme, "etcd") == 0 ? std::string(" (") + etcd_form + ")" : "");
	}
	return "";
}

std::string damage_hint(const std::string &shown, const std::string &engine)
{
	std::string name = escaped(shown);
	std::string hint = "; the database may be damaged: 'dbmtool " + name + " check' tells";
	if (engine == "sqlite")
		hint += ", and 'dbmtool " + name + " salvage' writes what can still be read";
	return hint;
}
