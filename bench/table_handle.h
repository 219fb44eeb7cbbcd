// SPDX-License-Identifier: MIT
// A handle over a sorted in-memory table of table_records records with
// 16-byte keys and 100-byte data.  Every slot binary-searches the table,
// as a store's lookup would, and the table never grows or shrinks, so
// each call costs the same however often it is made.
#pragma once

#include <ndbm/db.h>

#include <cstddef>

constexpr std::size_t table_records = 1024;

DB *table_handle() noexcept;

// The key of record i of the table, for i < table_records.
DBT table_key(std::size_t i) noexcept;
