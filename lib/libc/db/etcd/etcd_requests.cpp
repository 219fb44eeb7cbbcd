// SPDX-License-Identifier: MIT
#include "etcd_requests.h"

#include "etcd_base64.h"

#include <cerrno>
#include <cstdlib>

namespace {

// Without range_end the request names one key, so an empty range must leave the field out.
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
	// A plain JSON integer is taken too, though the gateway normally writes 64-bit numbers as
	// strings.
	if (it->is_number_integer()) {
		out = it->get<int64_t>();
		return true;
	}
	if (!it->is_string())
		return false;
	const std::string &text = it->get_ref<const std::string &>();
	char *end = nullptr;
	out = std::strtoll(text.c_str(), &end, 10);
	// Empty text needs its own test: strtoll would give 0 with end at the terminator, just as for
	// a whole number.
	return !text.empty() && *end == '\0';
}

// An absent field succeeds and leaves out as it was, so a new EtcdRecord keeps its empty string.
bool read_bytes(const Json &object, const char *field, std::string &out)
{
	auto it = object.find(field);
	if (it == object.end())
		return true;
	return it->is_string() && base64_decode(it->get_ref<const std::string &>(), out);
}

}  // namespace

Json range_request(std::string_view key, std::string_view range_end, int64_t limit,
	int64_t revision)
{
	Json request = with_range({{"key", base64_encode(key)}}, range_end);
	if (limit != 0)
		request["limit"] = std::to_string(limit);
	if (revision != 0)
		request["revision"] = std::to_string(revision);
	return request;
}

Json put_request(std::string_view key, std::string_view value)
{
	return {{"key", base64_encode(key)}, {"value", base64_encode(value)}};
}

Json delete_request(std::string_view key, std::string_view range_end)
{
	return with_range({{"key", base64_encode(key)}}, range_end);
}

// The answer to this operation is the response_range that records_of_response looks for at the
// operation's position.
Json range_operation(std::string_view key)
{
	return {{"request_range", range_request(key)}};
}

Json put_operation(std::string_view key, std::string_view value)
{
	return {{"request_put", put_request(key, value)}};
}

Json delete_operation(std::string_view key, std::string_view range_end)
{
	return {{"request_delete_range", delete_request(key, range_end)}};
}

// A missing key compares as revision 0, so created_at(key, 0) holds only while the key does not
// exist.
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

// Empty parts are left out. With no conditions the cluster runs success; with no failure
// operations, a comparison that does not hold changes nothing.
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

int records_of(const Json &answer, std::vector<EtcdRecord> &out)
{
	// find() on a JSON value that is no object returns end(), so without this test a malformed
	// answer would pass for one with no records.
	if (!answer.is_object())
		return EIO;
	auto kvs = answer.find("kvs");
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
		// Records before a malformed one stay in out: if the third is bad, EIO comes back with two
		// already appended.
		out.push_back(std::move(r));
	}
	return 0;
}

// index counts the operations of the branch that ran, success or failure, from 0. A response of
// another kind there, such as a put's, gives EIO.
int records_of_response(const Json &txn_answer, size_t index, std::vector<EtcdRecord> &out)
{
	auto responses = txn_answer.find("responses");
	if (responses == txn_answer.end() || !responses->is_array() || responses->size() <= index)
		return EIO;
	auto range = (*responses)[index].find("response_range");
	if (range == (*responses)[index].end())
		return EIO;
	return records_of(*range, out);
}

int64_t count_of(const Json &answer, const char *field)
{
	int64_t n = 0;
	// A failed parse may already have set n: "3x" leaves 3 there, but the result is 0.
	return answer.is_object() && read_count(answer, field, n) ? n : 0;
}

// etcd leaves out false values, so an absent "succeeded" means that the comparison failed.
bool flag_of(const Json &answer, const char *field)
{
	auto it = answer.find(field);
	return it != answer.end() && it->is_boolean() && it->get<bool>();
}
