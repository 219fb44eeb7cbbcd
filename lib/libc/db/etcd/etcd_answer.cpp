// SPDX-License-Identifier: MIT
// Range answers read straight from the gateway's text, for the walk's
// large batches: a reader that passes over the JSON once and keeps only
// the records' keys, values and revisions, the header's revision, "more"
// and "count".  Any JSON is read (members in any order, any member
// unknown to it passed over); a string that holds an escape, which no
// base64 or decimal field of an answer does, is passed over where it is
// not needed, and makes the answer malformed where it is.  Malformed
// text is EIO, as for records_of.
#include "etcd_wire.h"

#include <cerrno>
#include <cstdlib>

namespace {

class Reader {
public:
	explicit Reader(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

	bool done() { return skip_space() && at_ == end_; }

	bool next_is(char c)
	{
		if (!skip_space() || at_ == end_ || *at_ != c)
			return false;
		at_++;
		return true;
	}

	// A string without escapes, as the bytes between its quotes.
	bool plain_string(std::string_view &out)
	{
		if (!next_is('"'))
			return false;
		const char *start = at_;
		while (at_ != end_ && *at_ != '"' && *at_ != '\\')
			at_++;
		if (at_ == end_ || *at_ != '"')
			return false;
		out = std::string_view(start, static_cast<size_t>(at_ - start));
		at_++;
		return true;
	}

	// Passes over one value of any kind.
	bool skip_value(int depth = 0)
	{
		if (!skip_space() || at_ == end_ || depth > 64)
			return false;
		char c = *at_;
		if (c == '"')
			return skip_string();
		if (c == '{' || c == '[')
			return skip_container(c == '{' ? '}' : ']', depth);
		while (at_ != end_ && *at_ != ',' && *at_ != '}' && *at_ != ']' && !is_space(*at_))
			at_++;
		return true;
	}

	// The members of an object: visit(name) reads each member's value.
	template <class Visit>
	bool members(Visit visit)
	{
		if (!next_is('{'))
			return false;
		if (next_is('}'))
			return true;
		do {
			std::string_view name;
			if (!plain_string(name) || !next_is(':') || !visit(name))
				return false;
		} while (next_is(','));
		return next_is('}');
	}

	// The elements of an array: visit() reads each.
	template <class Visit>
	bool elements(Visit visit)
	{
		if (!next_is('['))
			return false;
		if (next_is(']'))
			return true;
		do {
			if (!visit())
				return false;
		} while (next_is(','));
		return next_is(']');
	}

	// A count as etcd writes it: a decimal string, or a number.
	bool count(int64_t &out)
	{
		std::string_view text;
		if (skip_space() && at_ != end_ && *at_ != '"') {
			const char *start = at_;
			if (!skip_value())
				return false;
			text = std::string_view(start, static_cast<size_t>(at_ - start));
		} else if (!plain_string(text)) {
			return false;
		}
		std::string digits(text);
		char *stop = nullptr;
		out = std::strtoll(digits.c_str(), &stop, 10);
		return !digits.empty() && *stop == '\0';
	}

	bool boolean(bool &out)
	{
		skip_space();
		for (std::string_view word : {"true", "false"}) {
			if (static_cast<size_t>(end_ - at_) >= word.size() &&
				std::string_view(at_, word.size()) == word) {
				at_ += word.size();
				out = word == "true";
				return true;
			}
		}
		return false;
	}

	bool bytes(std::string &out)
	{
		std::string_view text;
		return plain_string(text) && base64_decode(text, out);
	}

private:
	static bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

	bool skip_space()
	{
		while (at_ != end_ && is_space(*at_))
			at_++;
		return true;
	}

	bool skip_string()
	{
		at_++;
		while (at_ != end_ && *at_ != '"')
			at_ += *at_ == '\\' && at_ + 1 != end_ ? 2 : 1;
		if (at_ == end_)
			return false;
		at_++;
		return true;
	}

	bool skip_container(char close, int depth)
	{
		at_++;
		if (next_is(close))
			return true;
		do {
			if (close == '}') {
				std::string_view name;
				if (!plain_string(name) || !next_is(':'))
					return false;
			}
			if (!skip_value(depth + 1))
				return false;
		} while (next_is(','));
		return next_is(close);
	}

	const char *at_, *end_;
};

bool read_record(Reader &in, EtcdRecord &r)
{
	return in.members([&](std::string_view name) {
		if (name == "key")
			return in.bytes(r.key);
		if (name == "value")
			return in.bytes(r.value);
		if (name == "create_revision")
			return in.count(r.create_revision);
		if (name == "mod_revision")
			return in.count(r.mod_revision);
		if (name == "version")
			return in.count(r.version);
		return in.skip_value();
	});
}

bool read_header(Reader &in, int64_t &revision)
{
	return in.members(
		[&](std::string_view name) { return name == "revision" ? in.count(revision) : in.skip_value(); });
}

}  // namespace

int decode_range_answer(std::string_view text, RangeAnswer &out)
{
	out = RangeAnswer();
	Reader in(text);
	bool read = in.members([&](std::string_view name) {
		if (name == "header")
			return read_header(in, out.revision);
		if (name == "kvs")
			return in.elements([&] {
				out.records.emplace_back();
				return read_record(in, out.records.back());
			});
		if (name == "more")
			return in.boolean(out.more);
		if (name == "count")
			return in.count(out.count);
		return in.skip_value();
	});
	return read && in.done() ? 0 : EIO;
}
