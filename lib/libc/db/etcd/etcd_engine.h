// SPDX-License-Identifier: MIT
// The engine that keeps a handle's records under one prefix of an etcd
// cluster, reached through etcd's v3 JSON gateway (and, for the walk's
// large reads, the members' gRPC API), for names of the form
// etcd://HOST:PORT[,HOST:PORT...]/PREFIX.
#pragma once

#include <ndbm/db.h>

extern const db_engine etcd_engine;
