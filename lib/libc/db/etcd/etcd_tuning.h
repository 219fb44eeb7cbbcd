// SPDX-License-Identifier: MIT
// Every figure the etcd engine runs by that is a choice rather than a
// fact of etcd's protocol or of this engine's layout, in one place.  The
// figures every engine shares (the walk's first batch, the lock wait)
// are the kit's (engine_kit.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace etcd_tuning {
// What the environment sets unless it says otherwise (etcd_settings.h):
// how long one call keeps trying to reach a quorum, and the cluster's
// limits, etcd's own defaults (--max-request-bytes, --max-txn-ops).
constexpr long deadline_ms = 15000;
constexpr size_t max_request_bytes = 1572864;
constexpr size_t max_txn_ops = 128;

// One attempt of a request may take this share of the call's deadline,
// within these bounds, so that a member that accepts connections but
// never answers leaves time for the others; a connection, at most this.
constexpr long attempt_share = 4;
constexpr long shortest_attempt_ms = 500;
constexpr long longest_attempt_ms = 3000;
constexpr long longest_connect_ms = 1000;
// The pause after a round of every member, doubling up to the longest.
constexpr long first_pause_ms = 25;
constexpr long longest_pause_ms = 400;
// A range read over a member's gRPC API: its share of the deadline, its
// bounds, and how often it looks at the transfer meanwhile.
constexpr long grpc_share = 4;
constexpr long shortest_grpc_ms = 500;
constexpr long longest_grpc_ms = 3000;
constexpr int grpc_look_ms = 2;

// A walk's batches grow by this factor, from the kit's first batch, up to
// about batch_bytes of keys and data: few requests for a walk of a whole
// prefix, each of a size the gateway answers at its full speed.
constexpr size_t batch_growth = 8;
constexpr size_t batch_bytes = 4 << 20;
// Records of the database a build's copy reads in one request.
constexpr int64_t copy_batch = 4096;

// How often a read made now follows the marker before it gives up; each
// time another handle published a group past one transaction meanwhile.
constexpr int most_read_moves = 4;
// Rounds of a write: the first, and at most one after an earlier call that
// failed with ETIMEDOUT took effect late.
constexpr int most_write_rounds = 3;
// Times a change of the records follows the marker to another generation
// before it gives up: each is a group past one transaction of another
// handle, published while the change was sent.
constexpr int most_write_moves = 4;
// How long a close tries to remove the handle's own keys: a cluster out
// of reach does not hold the close for a whole deadline.
constexpr std::chrono::milliseconds longest_drop{2000};
}  // namespace etcd_tuning
