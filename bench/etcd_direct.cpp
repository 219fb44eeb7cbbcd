// SPDX-License-Identifier: MIT
#include "etcd_direct.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <unistd.h>

using Json = nlohmann::json;

namespace {

// libcurl may call this several times for one reply, so it appends; returning less than size *
// count would abort the transfer.
size_t append(char *bytes, size_t size, size_t count, void *out)
{
	static_cast<std::string *>(out)->append(bytes, size * count);
	return size * count;
}

}  // namespace

std::string base64(const std::string &bytes)
{
	// Four characters for each started group of three bytes, plus one for the NUL that
	// EVP_EncodeBlock writes: 4 bytes need 8 + 1, and n is then 8, which drops the NUL.
	std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
	int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
		reinterpret_cast<const unsigned char *>(bytes.data()), static_cast<int>(bytes.size()));
	out.resize(static_cast<size_t>(n));
	return out;
}

std::string unbase64(const std::string &text)
{
	std::string out(text.size() / 4 * 3 + 3, '\0');
	int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
		reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()));
	if (n < 0)
		return "";
	// The decoded length counts padding as zero bytes: YQ== gives n = 3 and pad = 2, leaving one
	// byte. For empty text the npos arithmetic wraps round to a pad of 0.
	size_t pad = text.size() - text.find_last_not_of('=') - 1;
	out.resize(static_cast<size_t>(n) - pad);
	return out;
}

EtcdDirect::EtcdDirect(const std::string &member, const std::string &prefix)
    : curl_(curl_easy_init()), member_(member), prefix_(prefix + std::string(1, '\0'))
{
	headers_ = curl_slist_append(headers_, "Content-Type: application/json");
	// An empty Expect header stops libcurl from asking for 100-continue before it sends a larger
	// body.
	headers_ = curl_slist_append(headers_, "Expect:");
	curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
	curl_easy_setopt(curl_, CURLOPT_POST, 1L);
	curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
	curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, append);
	curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &answer_);
	curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, 10000L);
}

EtcdDirect::~EtcdDirect()
{
	curl_easy_cleanup(curl_);
	curl_slist_free_all(headers_);
}

bool EtcdDirect::post(const char *path, const std::string &body)
{
	std::string url = member_ + path;
	answer_.clear();
	curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
	// libcurl keeps only the pointer, so body must stay alive until curl_easy_perform returns.
	curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
	curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
	long status = 0;
	return curl_easy_perform(curl_) == CURLE_OK &&
		curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
}

bool EtcdDirect::fetch(const std::string &key, std::string &data)
{
	Json request = {{"key", base64(prefix_ + "r" + key)}};
	if (!post("/v3/kv/range", request.dump()))
		return false;
	Json reply = Json::parse(answer_, nullptr, false);
	auto kvs = reply.find("kvs");
	// etcd leaves kvs out when nothing matches, so a missing key returns false just as a failed
	// request does.
	if (kvs == reply.end() || kvs->empty())
		return false;
	data = unbase64((*kvs)[0].value("value", ""));
	return true;
}

// The store as the engine makes it, to take effect at most once: a
// transaction that puts the record and the client's receipt while the
// receipt is as the last store left it.
bool EtcdDirect::store(const std::string &key, const std::string &data)
{
	std::string receipt = prefix_ + "hdirect" + std::to_string(getpid());
	// Zero means no receipt yet: the first store makes one with a plain put, whose revision the
	// transaction below compares against.
	if (receipt_revision_ == 0) {
		Json create = {{"key", base64(receipt)}, {"value", base64("0+")}};
		if (!post("/v3/kv/put", create.dump()))
			return false;
		receipt_revision_ = revision_of_answer();
	}
	std::string call = std::to_string(++calls_) + "+";
	Json request = {{"compare",
				Json::array({{{"key", base64(receipt)}, {"target", "MOD"}, {"result", "EQUAL"},
					{"mod_revision", std::to_string(receipt_revision_)}}})},
		{"success",
			Json::array({{{"request_put", {{"key", base64(prefix_ + "r" + key)}, {"value", base64(data)}}}},
				{{"request_put", {{"key", base64(receipt)}, {"value", base64(call)}}}}})},
		{"failure", Json::array({{{"request_range", {{"key", base64(receipt)}}}}})}};
	if (!post("/v3/kv/txn", request.dump()))
		return false;
	// A committed transaction gives everything it puts its own revision, so the header's revision
	// is what the next store must find on the receipt.
	receipt_revision_ = revision_of_answer();
	return Json::parse(answer_, nullptr, false).value("succeeded", false);
}

int64_t EtcdDirect::revision_of_answer() const
{
	Json reply = Json::parse(answer_, nullptr, false);
	if (!reply.is_object() || !reply.contains("header"))
		return 0;
	return std::stoll(reply["header"].value("revision", "0"));
}

long EtcdDirect::walk()
{
	// Record keys begin with r after the prefix, so the exclusive end at s takes them in and
	// leaves out the h receipts.
	std::string start = prefix_ + "r", end = prefix_ + "s";
	long records = 0;
	long limit = 16;
	for (;;) {
		Json request = {{"key", base64(start)}, {"range_end", base64(end)}, {"limit", std::to_string(limit)}};
		if (!post("/v3/kv/range", request.dump()))
			return -1;
		Json reply = Json::parse(answer_, nullptr, false);
		auto kvs = reply.find("kvs");
		if (kvs == reply.end())
			return records;
		std::string key;
		for (const Json &kv : *kvs) {
			key = unbase64(kv.value("key", ""));
			std::string value = unbase64(kv.value("value", ""));
			records++;
		}
		if (!reply.value("more", false))
			return records;
		// The last key plus a NUL is the smallest key after it, so the next batch starts just past
		// this one. Limits grow 16, 32, 64, 128, 256 and then stay there.
		start = key + std::string(1, '\0');
		limit = std::min(limit * 2, 256L);
	}
}
