#include "engine_table.h"

#include "../file/file_engine.h"
#ifdef NDBM_ETCD
#include "../etcd/etcd_db.h"
#endif

#include <atomic>
#include <cerrno>
#include <cstring>
#include <strings.h>
#include <mutex>

namespace {

constexpr size_t most_engines = 16;

const db_engine *const builtin[] = {
	&file_engine,
#ifdef NDBM_ETCD
	&etcd_engine,
#endif
};

// Registered engines.  A slot is written once, before count is raised
// past it, so readers need no lock.
const db_engine *registered[most_engines];
std::atomic<size_t> registered_count{0};
std::mutex registering;

bool is_scheme_char(char c, bool first) noexcept
{
	bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
	if (first)
		return letter;
	return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// How many characters at the start of s can form a scheme.
size_t scheme_prefix(const char *s) noexcept
{
	size_t n = 0;
	while (s[n] != '\0' && is_scheme_char(s[n], n == 0))
		n++;
	return n;
}

// The length of the scheme that starts name, followed by "://"; 0 when
// name is a plain path.
size_t scheme_length(const char *name) noexcept
{
	size_t n = scheme_prefix(name);
	return n > 0 && std::strncmp(name + n, "://", 3) == 0 ? n : 0;
}

bool same_scheme(const db_engine *e, const char *scheme, size_t length) noexcept
{
	return e->scheme != nullptr && std::strlen(e->scheme) == length &&
		strncasecmp(e->scheme, scheme, length) == 0;
}

template <class Visit>
const db_engine *find_engine(Visit &&matches) noexcept
{
	for (const db_engine *e : builtin)
		if (matches(e))
			return e;
	size_t count = registered_count.load(std::memory_order_acquire);
	for (size_t i = 0; i < count; i++)
		if (matches(registered[i]))
			return registered[i];
	return nullptr;
}

}  // namespace

const db_engine *engine_for_name(const char *name) noexcept
{
	size_t length = scheme_length(name);
	if (length == 0)
		return &file_engine;
	const db_engine *e =
		find_engine([&](const db_engine *c) { return same_scheme(c, name, length); });
	if (e == nullptr)
		errno = EPROTONOSUPPORT;
	return e;
}

const db_engine *engine_of_handle(const DB *db) noexcept
{
	return find_engine([&](const db_engine *c) { return c->close == db->close; });
}

extern "C" int db_register_engine(const db_engine *engine) noexcept
{
	if (engine == nullptr || engine->scheme == nullptr || engine->open == nullptr ||
	    engine->close == nullptr) {
		errno = EINVAL;
		return -1;
	}
	size_t length = std::strlen(engine->scheme);
	if (length == 0 || scheme_prefix(engine->scheme) != length) {
		errno = EINVAL;
		return -1;
	}
	try {
		std::lock_guard<std::mutex> lock(registering);
		if (find_engine([&](const db_engine *c) {
			    return same_scheme(c, engine->scheme, length) || c->close == engine->close;
		    })) {
			errno = EEXIST;
			return -1;
		}
		size_t count = registered_count.load(std::memory_order_relaxed);
		if (count == most_engines) {
			errno = ENOMEM;
			return -1;
		}
		registered[count] = engine;
		registered_count.store(count + 1, std::memory_order_release);
		return 0;
	} catch (...) {
		errno = EAGAIN;
		return -1;
	}
}
