// SPDX-License-Identifier: MIT
// One three-member cluster for the tests of a program that leave its
// members running; started on first use, ended when the program exits.
#pragma once

#include "etcd_cluster.h"

EtcdCluster &shared_cluster();
