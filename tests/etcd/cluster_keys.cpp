// SPDX-License-Identifier: MIT
#include "cluster_keys.h"

#include <stdexcept>

// Sends JSON to etcd's /v3/kv endpoints and throws when the answer is unusable; counting a prefix
// reduces to counting a key range.
size_t count_keys(const EtcdCluster &cluster, const std::string &first, const std::string &end)
{
	Json request = range_request(first, end);
	request["count_only"] = true;
	// With exceptions off, malformed text parses to a discarded value, which is no object and so
	// reaches the throw.
	Json answer = Json::parse(cluster.post(0, "/v3/kv/range", request.dump()), nullptr, false);
	if (!answer.is_object())
		throw std::runtime_error("the cluster did not answer a range");
	return static_cast<size_t>(count_of(answer, "count"));
}

size_t count_prefix_keys(const EtcdCluster &cluster, const std::string &prefix)
{
	EtcdKeys keys(prefix);
	return count_keys(cluster, keys.base(), keys.space_end());
}

void put_key(const EtcdCluster &cluster, const std::string &key, const std::string &value)
{
	// etcd's JSON API carries keys and values in base64, so both may hold any bytes.
	Json request = {{"key", base64_encode(key)}, {"value", base64_encode(value)}};
	if (cluster.post(0, "/v3/kv/put", request.dump()).empty())
		throw std::runtime_error("the cluster did not take a put");
}
