// SPDX-License-Identifier: MIT
#include "shared_cluster.h"

#include <memory>

EtcdCluster &shared_cluster()
{
	// A function's static is built once, by whichever call comes first.
	static std::unique_ptr<EtcdCluster> cluster = std::make_unique<EtcdCluster>(3);
	return *cluster;
}
