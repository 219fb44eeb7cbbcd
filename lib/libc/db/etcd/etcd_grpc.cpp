// SPDX-License-Identifier: MIT
// Range reads at a revision over the members' own gRPC API (HTTP/2, the
// request and answer in protobuf), for the walk's large batches: the JSON
// gateway spends several times the cluster's own cost writing a large
// answer, gRPC does not.  Such a read changes nothing and sees what every
// member holds at that revision, as the gateway's read does.  It is made
// once, on the member the client last reached, on a connection of its
// own (libcurl's reuse of an HTTP/2 connection after a large answer is
// not to be trusted here); the answer it gives is the cluster's, a
// refusal of the cluster that no member mends (a revision compacted
// away, no permission) is final, and anything else, a fault of the
// transport included, leaves the read to the gateway and its retry rule
// (etcd_client.h).  A member that does not speak gRPC to the client (a
// relay of HTTP/1.1 between them) turns it off for the client.
#include "etcd_client.h"
#include "etcd_tuning.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t frame_header = 5;  // compressed flag and length

void put_varint(std::string &out, uint64_t v)
{
	for (; v >= 0x80; v >>= 7)
		out += static_cast<char>((v & 0x7f) | 0x80);
	out += static_cast<char>(v);
}

void put_field(std::string &out, int field, std::string_view bytes)
{
	put_varint(out, static_cast<uint64_t>(field) << 3 | 2);
	put_varint(out, bytes.size());
	out += bytes;
}

void put_number(std::string &out, int field, int64_t n)
{
	if (n == 0)
		return;
	put_varint(out, static_cast<uint64_t>(field) << 3);
	put_varint(out, static_cast<uint64_t>(n));
}

// A protobuf message read field by field.
class Fields {
public:
	explicit Fields(std::string_view bytes) : at_(bytes) {}

	// The next field: its number, and its value as a number or bytes.
	bool next(int &field, uint64_t &number, std::string_view &bytes)
	{
		uint64_t tag = 0;
		if (at_.empty() || !varint(tag))
			return false;
		field = static_cast<int>(tag >> 3);
		switch (tag & 7) {
		case 0:
			return varint(number);
		case 2: {
			uint64_t size = 0;
			if (!varint(size) || size > at_.size())
				return fail();
			bytes = at_.substr(0, size);
			at_.remove_prefix(size);
			return true;
		}
		case 1:
		case 5: {
			size_t size = (tag & 7) == 1 ? 8 : 4;
			if (size > at_.size())
				return fail();
			at_.remove_prefix(size);
			number = 0;
			return true;
		}
		default:
			return fail();
		}
	}
	bool whole() const { return !broken_ && at_.empty(); }

private:
	bool varint(uint64_t &out)
	{
		out = 0;
		for (int shift = 0; shift < 64 && !at_.empty(); shift += 7) {
			unsigned char c = static_cast<unsigned char>(at_[0]);
			at_.remove_prefix(1);
			out |= static_cast<uint64_t>(c & 0x7f) << shift;
			if ((c & 0x80) == 0)
				return true;
		}
		return fail();
	}
	bool fail()
	{
		broken_ = true;
		return false;
	}

	std::string_view at_;
	bool broken_ = false;
};

bool read_key_value(std::string_view bytes, EtcdRecord &r)
{
	Fields f(bytes);
	int field;
	uint64_t n = 0;
	std::string_view b;
	while (f.next(field, n, b)) {
		if (field == 1)
			r.key.assign(b);
		else if (field == 5)
			r.value.assign(b);
		else if (field == 2)
			r.create_revision = static_cast<int64_t>(n);
		else if (field == 3)
			r.mod_revision = static_cast<int64_t>(n);
		else if (field == 4)
			r.version = static_cast<int64_t>(n);
	}
	return f.whole();
}

bool read_header(std::string_view bytes, int64_t &revision)
{
	Fields f(bytes);
	int field;
	uint64_t n = 0;
	std::string_view b;
	while (f.next(field, n, b))
		if (field == 3)
			revision = static_cast<int64_t>(n);
	return f.whole();
}

// A RangeResponse in one gRPC frame.
bool read_range_response(std::string_view body, RangeAnswer &out)
{
	if (body.size() < frame_header || body[0] != 0)
		return false;
	uint32_t size = 0;
	for (size_t i = 1; i < frame_header; i++)
		size = size << 8 | static_cast<unsigned char>(body[i]);
	if (body.size() != frame_header + size)
		return false;
	Fields f(body.substr(frame_header));
	int field;
	uint64_t n = 0;
	std::string_view b;
	while (f.next(field, n, b)) {
		if (field == 1 && !read_header(b, out.revision))
			return false;
		if (field == 2) {
			out.records.emplace_back();
			if (!read_key_value(b, out.records.back()))
				return false;
		}
		if (field == 3)
			out.more = n != 0;
		if (field == 4)
			out.count = static_cast<int64_t>(n);
	}
	return f.whole();
}

size_t append_to(char *bytes, size_t size, size_t count, void *out)
{
	static_cast<std::string *>(out)->append(bytes, size * count);
	return size * count;
}

// The value of a header or trailer line "name: value" in lines, or "".
std::string line_value(const std::string &lines, const char *name)
{
	std::string start = std::string("\n") + name + ":";
	std::string text = "\n" + lines;
	size_t at = text.find(start);
	if (at == std::string::npos)
		return "";
	at += start.size();
	size_t end = text.find_first_of("\r\n", at);
	std::string value = text.substr(at, end - at);
	value.erase(0, value.find_first_not_of(' '));
	return value;
}

// curl_easy_perform, through a multi handle that is looked at every few
// milliseconds: libcurl 7.88 can hold HTTP/2 frames it has read until a
// timer of its own expires (its 200 ms for a second address), and a look
// reads them.
CURLcode perform(CURL *easy)
{
	CURLM *multi = curl_multi_init();
	if (multi == nullptr || curl_multi_add_handle(multi, easy) != CURLM_OK) {
		curl_multi_cleanup(multi);
		return CURLE_OUT_OF_MEMORY;
	}
	int running = 1;
	while (running > 0 && curl_multi_perform(multi, &running) == CURLM_OK && running > 0)
		curl_multi_poll(multi, nullptr, 0, etcd_tuning::grpc_look_ms, nullptr);
	CURLcode result = CURLE_RECV_ERROR;
	int left = 0;
	while (CURLMsg *message = curl_multi_info_read(multi, &left))
		if (message->msg == CURLMSG_DONE && message->easy_handle == easy)
			result = message->data.result;
	curl_multi_remove_handle(multi, easy);
	curl_multi_cleanup(multi);
	return result;
}

}  // namespace

CURL *EtcdClient::grpc_handle()
{
	if (grpc_ != nullptr)
		return grpc_;
	grpc_ = curl_easy_init();
	if (grpc_ == nullptr)
		return nullptr;
	set_transport(grpc_, resolve_, tls_);
	curl_easy_setopt(
		grpc_, CURLOPT_HTTP_VERSION, tls_.on() ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
	curl_easy_setopt(grpc_, CURLOPT_POST, 1L);
	curl_easy_setopt(grpc_, CURLOPT_FRESH_CONNECT, 1L);
	curl_easy_setopt(grpc_, CURLOPT_FORBID_REUSE, 1L);
	curl_easy_setopt(grpc_, CURLOPT_WRITEFUNCTION, append_to);
	curl_easy_setopt(grpc_, CURLOPT_WRITEDATA, &answer_);
	curl_easy_setopt(grpc_, CURLOPT_HEADERFUNCTION, append_to);
	curl_easy_setopt(grpc_, CURLOPT_HEADERDATA, &grpc_lines_);
	return grpc_;
}

void EtcdClient::set_grpc_headers()
{
	curl_slist_free_all(grpc_headers_);
	std::string token = "token: " + token_;
	grpc_headers_ = header_list(
		{"Content-Type: application/grpc", "TE: trailers", token_.empty() ? nullptr : token.c_str()});
	wipe_secret(token);
	curl_easy_setopt(grpc_, CURLOPT_HTTPHEADER, grpc_headers_);
}

bool EtcdClient::range_over_grpc(
	std::string_view key, std::string_view range_end, int64_t limit, int64_t revision, RangeAnswer &out, int &err)
{
	if (grpc_off_ || members_[current_].unresolved != 0 || grpc_handle() == nullptr)
		return false;
	set_grpc_headers();
	std::string request;
	put_field(request, 1, key);
	put_field(request, 2, range_end);
	put_number(request, 3, limit);
	put_number(request, 4, revision);
	std::string body(frame_header, '\0');
	for (size_t i = 1; i < frame_header; i++)
		body[i] = static_cast<char>(request.size() >> (8 * (frame_header - 1 - i)));
	body += request;
	std::string url = members_[current_].url + "/etcdserverpb.KV/Range";
	answer_.clear();
	grpc_lines_.clear();
	curl_easy_setopt(grpc_, CURLOPT_URL, url.c_str());
	curl_easy_setopt(grpc_, CURLOPT_POSTFIELDS, body.data());
	curl_easy_setopt(grpc_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
	// An attempt's share of the deadline, as the gateway's first is.
	long timeout = std::clamp(
		deadline_ms_ / etcd_tuning::grpc_share, etcd_tuning::shortest_grpc_ms, etcd_tuning::longest_grpc_ms);
	curl_easy_setopt(grpc_, CURLOPT_TIMEOUT_MS, timeout);
	CURLcode code = perform(grpc_);
	curl_easy_setopt(grpc_, CURLOPT_POSTFIELDS, nullptr);
	long http = 0, version = 0;
	curl_easy_getinfo(grpc_, CURLINFO_RESPONSE_CODE, &http);
	curl_easy_getinfo(grpc_, CURLINFO_HTTP_VERSION, &version);
	std::string status = line_value(grpc_lines_, "grpc-status");
	if (code != CURLE_OK || http != 200 || status.empty()) {
		// What shows that the member does not speak gRPC to the client;
		// a member down or slow says nothing of that.
		grpc_off_ = code == CURLE_HTTP2 || code == CURLE_HTTP2_STREAM || code == CURLE_WEIRD_SERVER_REPLY ||
			code == CURLE_UNSUPPORTED_PROTOCOL || (code == CURLE_OK && version != CURL_HTTP_VERSION_2_0);
		return false;
	}
	if (status != "0") {
		Verdict v = verdict_of_error(
			std::strtol(status.c_str(), nullptr, 10), line_value(grpc_lines_, "grpc-message"));
		err = v.err;
		return v.retry == Retry::no && v.err != EIO;
	}
	out = RangeAnswer();
	err = read_range_response(answer_, out) ? 0 : EIO;
	return err == 0;
}
