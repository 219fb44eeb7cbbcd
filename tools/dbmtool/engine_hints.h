// SPDX-License-Identifier: MIT
// What a message about a failure adds to the errno's own words, for the
// engine that serves the name: what the errno means there and what to
// look at.  The etcd engine's errnos of a cluster that cannot be reached,
// or of a record or load past the cluster's limits, are listed in
// ndbm(3); their words alone say nothing of etcd.
#pragma once

#include <string>

// " (...)" to follow strerror(err) in a message about name, or "".
std::string engine_hint(const std::string &name, int err);

// "; ..." to follow strerror(EIO) in a message about the database whose
// file shown is, served by engine: the commands that tell whether it is
// damaged and read what is left (salvage, where the engine has it: the
// file engine's alone).
std::string damage_hint(const std::string &shown, const std::string &engine);
