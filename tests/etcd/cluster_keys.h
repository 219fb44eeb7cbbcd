// SPDX-License-Identifier: MIT
// The keys of a prefix as the cluster holds them, read and written past
// the engine, with the engine's own key layout (etcd_wire.h): for tests
// that look at what a call left in the cluster, or lay down keys as
// another version of the engine, or damage, would.
#pragma once

#include "etcd_cluster.h"

#include "../../lib/libc/db/etcd/etcd_wire.h"

#include <string>

// How many keys the cluster holds from first up to end.
size_t count_keys(const EtcdCluster &cluster, const std::string &first, const std::string &end);
// How many keys prefix has, of any kind.
size_t count_prefix_keys(const EtcdCluster &cluster, const std::string &prefix);
// Puts value under key, as a plain put.
void put_key(const EtcdCluster &cluster, const std::string &key, const std::string &value);
