// SPDX-License-Identifier: MIT
// The wire, as etcd_wire.h states it: base64, keys, requests, answers.
#include "etcd_wire.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

// The position of each character is the six-bit value it stands for, so value_of must stay the
// exact inverse of this order.
const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Takes the URL-safe '-' and '_' as well as '+' and '/'. Whatever else comes in, '=' and white
// space included, gives -1, which makes base64_decode fail.
int value_of(char c)
{
	if (c >= 'A' && c <= 'Z')
		return c - 'A';
	if (c >= 'a' && c <= 'z')
		return c - 'a' + 26;
	if (c >= '0' && c <= '9')
		return c - '0' + 52;
	if (c == '+' || c == '-')
		return 62;
	if (c == '/' || c == '_')
		return 63;
	return -1;
}

// An empty range_end leaves the field out, which makes the request one for the single key.
Json with_range(Json request, std::string_view range_end)
{
	if (!range_end.empty())
		request["range_end"] = base64_encode(range_end);
	return request;
}

// Reads a field as etcd writes it: a decimal string, or absent for 0.
bool read_count(const Json &object, const char *field, int64_t &out)
{
	auto it = object.find(field);
	if (it == object.end()) {
		out = 0;
		return true;
	}
	if (it->is_number_integer()) {
		out = it->get<int64_t>();
		return true;
	}
	if (!it->is_string())
		return false;
	const std::string &text = it->get_ref<const std::string &>();
	char *end = nullptr;
	out = std::strtoll(text.c_str(), &end, 10);
	// The text must be a number to its last character: "12x" stops strtoll at the 'x' and is
	// refused, although out already holds 12.
	return !text.empty() && *end == '\0';
}

// An absent field succeeds and leaves out as it was, so the caller must pass an empty string to
// read absence as empty.
bool read_bytes(const Json &object, const char *field, std::string &out)
{
	auto it = object.find(field);
	if (it == object.end())
		return true;
	return it->is_string() && base64_decode(it->get_ref<const std::string &>(), out);
}

// What one byte of a JSON string becomes; escape holds it when it is
// escaped, and the count is its length.
size_t json_escape(char c, char (&escape)[7])
{
	// Where char is signed, bytes from 0x80 up are negative and would pass the test for control
	// characters below; as unsigned they go through unescaped.
	unsigned char u = static_cast<unsigned char>(c);
	if (c == '"' || c == '\\') {
		escape[0] = '\\';
		escape[1] = c;
		return 2;
	}
	if (u < 0x20) {
		std::snprintf(escape, sizeof escape, "\\u%04x", u);
		return 6;
	}
	escape[0] = c;
	return 1;
}

size_t json_string_size(std::string_view s)
{
	char escape[7];
	// Starts at 2 for the quotes that append_json_string puts around the text. Both go through
	// json_escape, so size and output agree.
	size_t n = 2;
	for (char c : s)
		n += json_escape(c, escape);
	return n;
}

void append_json_string(std::string &out, std::string_view s)
{
	char escape[7];
	out += '"';
	for (char c : s)
		out.append(escape, json_escape(c, escape));
	out += '"';
}

// Returns null when the list is absent or too short, or when the response at index is of another
// kind. The pointer leads into txn_answer and lives no longer than it does.
const Json *response_at(const Json &txn_answer, size_t index, const char *kind)
{
	auto responses = txn_answer.find("responses");
	if (responses == txn_answer.end() || !responses->is_array() || responses->size() <= index ||
		!(*responses)[index].is_object())
		return nullptr;
	auto it = (*responses)[index].find(kind);
	return it != (*responses)[index].end() ? &*it : nullptr;
}

}  // namespace

std::string base64_encode(std::string_view bytes)
{
	std::string out;
	out.reserve((bytes.size() + 2) / 3 * 4);
	size_t i = 0;
	for (; i + 3 <= bytes.size(); i += 3) {
		// The uint8_t casts keep a byte from 0x80 up from being sign-extended over its neighbours.
		// "Man" gives 0x4d616e, which is written as "TWFu".
		uint32_t word = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 |
			uint8_t(bytes[i + 2]);
		out += alphabet[word >> 18];
		out += alphabet[(word >> 12) & 63];
		out += alphabet[(word >> 6) & 63];
		out += alphabet[word & 63];
	}
	size_t left = bytes.size() - i;
	if (left > 0) {
		uint32_t word = uint32_t(uint8_t(bytes[i])) << 16;
		if (left == 2)
			word |= uint32_t(uint8_t(bytes[i + 1])) << 8;
		out += alphabet[word >> 18];
		out += alphabet[(word >> 12) & 63];
		// One byte left over makes two characters and "==", two make three and "=": "M" becomes
		// "TQ==".
		out += left == 2 ? alphabet[(word >> 6) & 63] : '=';
		out += '=';
	}
	return out;
}

bool base64_decode(std::string_view text, std::string &out)
{
	while (!text.empty() && text.back() == '=')
		text.remove_suffix(1);
	// A single character past the last group of four carries six bits, too few for a byte, so no
	// encoder produces such a length.
	if (text.size() % 4 == 1)
		return false;
	out.reserve(out.size() + text.size() * 3 / 4);
	uint32_t word = 0;
	int bits = 0;
	for (char c : text) {
		int v = value_of(c);
		if (v < 0)
			return false;
		// Old bits are never masked off: they shift out at the top of word, and only the low bits
		// are read. At most six bits wait between characters, since a byte is taken as soon as
		// eight are there.
		word = word << 6 | uint32_t(v);
		bits += 6;
		if (bits >= 8) {
			bits -= 8;
			out += char((word >> bits) & 0xff);
		}
	}
	return true;
}

EtcdKeys::EtcdKeys(std::string prefix) : base_(std::move(prefix))
{
	// Comes first because the marker and the bounds set by use_layout1 are all built from base_
	// with its NUL.
	base_ += '\0';
	marker_ = base_ + 'm';
	use_layout1();
}

void EtcdKeys::use_layout1()
{
	first_ = base_ + 'r';
	end_ = base_ + 's';
}

void EtcdKeys::use_generation(std::string_view generation)
{
	first_ = base_ + 'g';
	first_ += generation;
	// Taken before first_ gets its NUL, so the bounds are GEN \0 and GEN \1, and every key that
	// starts with GEN \0 sorts between them.
	end_ = first_ + '\1';
	first_ += '\0';
}

std::string EtcdKeys::space_end() const
{
	std::string out = base_;
	out.back() = '\1';
	return out;
}

// Uses whichever layout is current, so a key built before use_generation or use_layout1 switches
// does not belong to the records afterwards.
std::string EtcdKeys::record(std::string_view key) const
{
	std::string out;
	out.reserve(first_.size() + key.size());
	out += first_;
	out += key;
	return out;
}

std::string_view EtcdKeys::record_key_of(std::string_view cluster_key) const
{
	// Cuts by length alone without comparing the prefix; a key shorter than first_ makes substr
	// throw std::out_of_range. The view points into the bytes of cluster_key.
	return cluster_key.substr(first_.size());
}

std::string EtcdKeys::after(std::string_view key) const
{
	// Appending a NUL gives the smallest string that sorts after the key: nothing fits between "a"
	// and "a\0", while "ab" comes later.
	std::string out = record(key);
	out += '\0';
	return out;
}

std::string EtcdKeys::build(std::string_view generation) const
{
	std::string out = builds_first();
	out += generation;
	return out;
}

std::string EtcdKeys::receipt(std::string_view id) const
{
	std::string out = base_ + 'h';
	out += id;
	return out;
}

Json range_request(std::string_view key, std::string_view range_end, int64_t limit, int64_t revision)
{
	Json request = with_range({{"key", base64_encode(key)}}, range_end);
	if (limit != 0)
		request["limit"] = std::to_string(limit);
	if (revision != 0)
		request["revision"] = std::to_string(revision);
	return request;
}

Json count_request(std::string_view key, std::string_view range_end, int64_t revision)
{
	Json request = range_request(key, range_end, 0, revision);
	request["count_only"] = true;
	return request;
}

Json range_operation(std::string_view key)
{
	return {{"request_range", range_request(key)}};
}

Json count_operation(std::string_view key, std::string_view range_end)
{
	return {{"request_range", count_request(key, range_end)}};
}

Json put_operation(std::string_view key, std::string_view value)
{
	return {{"request_put", {{"key", base64_encode(key)}, {"value", base64_encode(value)}}}};
}

Json delete_operation(std::string_view key, std::string_view range_end)
{
	return {{"request_delete_range", with_range({{"key", base64_encode(key)}}, range_end)}};
}

Json txn_operation(Json compare, Json success, Json failure)
{
	return {{"request_txn", txn_request(std::move(compare), std::move(success), std::move(failure))}};
}

Json created_at(std::string_view key, int64_t revision)
{
	return {{"key", base64_encode(key)}, {"target", "CREATE"}, {"result", "EQUAL"},
		{"create_revision", std::to_string(revision)}};
}

Json changed_at(std::string_view key, int64_t revision)
{
	return {{"key", base64_encode(key)}, {"target", "MOD"}, {"result", "EQUAL"},
		{"mod_revision", std::to_string(revision)}};
}

Json exists(std::string_view key)
{
	return {{"key", base64_encode(key)}, {"target", "CREATE"}, {"result", "GREATER"}, {"create_revision", "0"}};
}

Json holds(std::string_view key, std::string_view value)
{
	return {{"key", base64_encode(key)}, {"target", "VALUE"}, {"result", "EQUAL"}, {"value", base64_encode(value)}};
}

// The comparison is a strict LESS, hence the plus one: for revision 7 it asks for less than 8, so
// a change at 7 still passes and one at 8 does not.
Json unchanged_since(std::string_view key, int64_t revision, std::string_view range_end)
{
	return with_range({{"key", base64_encode(key)}, {"target", "MOD"}, {"result", "LESS"},
				  {"mod_revision", std::to_string(revision + 1)}},
		range_end);
}

Json txn_request(Json compare, Json success, Json failure)
{
	Json request = Json::object();
	if (!compare.empty())
		request["compare"] = std::move(compare);
	if (!success.empty())
		request["success"] = std::move(success);
	if (!failure.empty())
		request["failure"] = std::move(failure);
	return request;
}

std::string authenticate_body(std::string_view user, std::string_view password)
{
	static constexpr std::string_view name_field = "{\"name\":", password_field = ",\"password\":";
	std::string out;
	// The sum must match what is appended below, piece by piece, with 1 for the closing brace.
	// User "a" and password "b" take 8 + 3 + 12 + 3 + 1 = 27 bytes.
	out.reserve(
		name_field.size() + json_string_size(user) + password_field.size() + json_string_size(password) + 1);
	out += name_field;
	append_json_string(out, user);
	out += password_field;
	append_json_string(out, password);
	out += '}';
	return out;
}

int records_of(const Json &answer, std::vector<EtcdRecord> &out)
{
	if (!answer.is_object())
		return EIO;
	auto kvs = answer.find("kvs");
	// An answer without the field is a range that holds no keys, not an error.
	if (kvs == answer.end())
		return 0;
	if (!kvs->is_array())
		return EIO;
	for (const Json &kv : *kvs) {
		EtcdRecord r;
		if (!kv.is_object() || !read_bytes(kv, "key", r.key) || !read_bytes(kv, "value", r.value) ||
			!read_count(kv, "create_revision", r.create_revision) ||
			!read_count(kv, "mod_revision", r.mod_revision) || !read_count(kv, "version", r.version))
			return EIO;
		// Records are appended as they are read, so on EIO out keeps those that came before the
		// malformed one.
		out.push_back(std::move(r));
	}
	return 0;
}

int records_of_response(const Json &txn_answer, size_t index, std::vector<EtcdRecord> &out)
{
	const Json *range = response_at(txn_answer, index, "response_range");
	// A response that is missing or of another kind is EIO, whereas a range response without
	// records succeeds and adds nothing.
	return range != nullptr ? records_of(*range, out) : EIO;
}

const Json *range_of_response(const Json &txn_answer, size_t index)
{
	return response_at(txn_answer, index, "response_range");
}

const Json *txn_of_response(const Json &txn_answer, size_t index)
{
	return response_at(txn_answer, index, "response_txn");
}

int64_t revision_of(const Json &answer)
{
	auto header = answer.find("header");
	int64_t revision = 0;
	if (header == answer.end() || !header->is_object() || !read_count(*header, "revision", revision))
		return 0;
	return revision;
}

int64_t count_of(const Json &answer, const char *field)
{
	int64_t n = 0;
	// A field that fails to parse also counts as 0, whatever read_count had stored in n by then.
	return answer.is_object() && read_count(answer, field, n) ? n : 0;
}

// Absent, or anything but a JSON true, reads as false.
bool flag_of(const Json &answer, const char *field)
{
	if (!answer.is_object())
		return false;
	auto it = answer.find(field);
	return it != answer.end() && it->is_boolean() && it->get<bool>();
}
