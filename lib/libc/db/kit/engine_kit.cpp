// SPDX-License-Identifier: MIT
#include "engine_kit.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <strings.h>

namespace {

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

}  // namespace

size_t scheme_length(const char *name) noexcept
{
	size_t n = scheme_prefix(name);
	return n > 0 && std::strncmp(name + n, "://", 3) == 0 ? n : 0;
}

bool valid_scheme(const char *scheme) noexcept
{
	size_t length = std::strlen(scheme);
	return length > 0 && scheme_prefix(scheme) == length;
}

bool has_scheme(const char *name, const char *scheme, const char **after) noexcept
{
	size_t length = scheme_length(name);
	if (length == 0 || std::strlen(scheme) != length || strncasecmp(name, scheme, length) != 0)
		return false;
	*after = name + length + 3;
	return true;
}

int fail_call(db_state &state, int err) noexcept
{
	state.failed = 1;
	errno = err;
	return -1;
}

int errno_of_exception() noexcept
{
	try {
		throw;
	} catch (const std::bad_alloc &) {
		return ENOMEM;
	} catch (...) {
		return EIO;
	}
}

int check_get_flags(unsigned int flags) noexcept
{
	return flags == 0 ? 0 : EINVAL;
}

int check_put_flags(unsigned int flags) noexcept
{
	return flags == 0 || flags == DB_PUT_NOOVERWRITE ? 0 : EINVAL;
}

int check_seq_flags(unsigned int flags) noexcept
{
	return flags == DB_SEQ_FIRST || flags == DB_SEQ_NEXT ? 0 : EINVAL;
}

int bytes_of(const DBT &dbt, size_t limit, std::string_view &out) noexcept
{
	if (dbt.data == nullptr && dbt.size != 0)
		return EINVAL;
	if (dbt.size > limit)
		return E2BIG;
	out = dbt.size != 0 ? std::string_view(static_cast<const char *>(dbt.data), dbt.size) : std::string_view();
	return 0;
}

void fill_handle(DB &db, const DB &slots, db_state &state) noexcept
{
	db = slots;
	db.internal = &state;
}

int Group::begin() noexcept
{
	if (open_)
		return EINVAL;
	open_ = true;
	error_ = 0;
	return 0;
}

bool Group::fail(int err) noexcept
{
	if (!open_ || error_ != 0)
		return false;
	error_ = err;
	return true;
}

int Group::end() noexcept
{
	int err = error_;
	open_ = false;
	error_ = 0;
	return err;
}

size_t next_walk_batch(size_t limit, size_t count, size_t bytes) noexcept
{
	if (bytes <= walk_most_bytes)
		return std::min(limit * 2, walk_most_records);
	return std::max<size_t>(1, count * walk_most_bytes / bytes);
}
