// SPDX-License-Identifier: MIT
#include "workloads.h"

#include "../records.h"

#include <ndbm.h>

namespace powercut {

namespace {

std::string key_of(Choices &choices, uint64_t space)
{
	return "key" + std::to_string(choices.below(space));
}

std::string data_of(Choices &choices, size_t low, size_t high)
{
	return tagged_bytes(choices.below(uint64_t{1} << 62), choices.between(low, high));
}

int mode_of(Choices &choices)
{
	return choices.one_in(3) ? DBM_INSERT : DBM_REPLACE;
}

// Single stores and deletes on the open handle, now and then a sync.
void singles(Driver &d, Choices &choices, int count, uint64_t space, size_t high)
{
	for (int i = 0; i < count; i++) {
		uint64_t what = choices.below(10);
		if (what < 6)
			d.store(key_of(choices, space), data_of(choices, 0, high), mode_of(choices));
		else if (what < 9)
			d.remove(key_of(choices, space));
		else if (choices.one_in(2))
			d.sync();
	}
}

void group(Driver &d, Choices &choices, uint64_t space, size_t high)
{
	d.begin();
	for (uint64_t n = choices.between(1, 12); n > 0; n--) {
		if (choices.below(4) < 3)
			d.group_store(key_of(choices, space), data_of(choices, 0, high), mode_of(choices));
		else
			d.group_remove(key_of(choices, space));
	}
	d.commit();
}

// The first creation of a database, a few stores and the close.
void creation(Driver &d, Choices &choices)
{
	d.create();
	singles(d, choices, static_cast<int>(choices.between(0, 4)), 8, 600);
	d.close();
}

void single_calls(Driver &d, Choices &choices)
{
	d.create();
	singles(d, choices, 120, 24, 3000);
	d.close();
}

void groups(Driver &d, Choices &choices)
{
	d.create();
	for (int i = 0; i < 30; i++) {
		if (choices.one_in(3))
			singles(d, choices, 2, 32, 2000);
		else
			group(d, choices, 32, 2000);
	}
	d.close();
}

// Groups that meet the file size limit, between groups and stores that
// succeed.
void failed_groups(Driver &d, Choices &choices)
{
	d.create();
	for (int i = 0; i < 4; i++) {
		group(d, choices, 32, 2000);
		singles(d, choices, 3, 32, 2000);
		d.begin();
		d.group_store(key_of(choices, 32), data_of(choices, 0, 2000), DBM_REPLACE);
		d.fail_group(key_of(choices, 32), data_of(choices, 5 << 20, 5 << 20));
		singles(d, choices, 3, 32, 2000);
	}
	d.close();
}

// Walks of the whole database, with stores and deletes between steps.
void walks(Driver &d, Choices &choices)
{
	d.create();
	singles(d, choices, 40, 64, 1500);
	for (int walk = 0; walk < 3; walk++) {
		for (auto key = d.first_key(); key; key = d.next_key()) {
			if (choices.one_in(3))
				d.store(*key, data_of(choices, 0, 1500), DBM_REPLACE);
			else if (choices.one_in(4))
				d.store(key_of(choices, 64), data_of(choices, 0, 1500), mode_of(choices));
			else if (choices.one_in(5))
				d.remove(*key);
		}
	}
	d.close();
}

// Opens and closes, with read-only handles between them; now and then a
// handle left open, whose log the next open finds.
void reopens(Driver &d, Choices &choices)
{
	d.create();
	for (int i = 0; i < 10; i++) {
		singles(d, choices, static_cast<int>(choices.between(0, 6)), 16, 2500);
		if (choices.one_in(2))
			group(d, choices, 16, 2500);
		if (choices.one_in(3)) {
			d.abandon();
		} else {
			d.close();
			if (choices.one_in(2))
				d.read_only_check();
		}
		d.open();
	}
	d.close();
}

// O_TRUNC over a database with records, closed or left open in its
// log's mode, and stores after it.
void truncation(Driver &d, Choices &choices)
{
	d.create();
	for (int i = 0; i < 5; i++) {
		singles(d, choices, 12, 32, 3000);
		if (choices.one_in(2))
			d.abandon();
		else
			d.close();
		d.open_truncate();
		singles(d, choices, 6, 32, 3000);
		d.close();
		d.open();
	}
	d.close();
}

// Enough records of a few pages each to cross the checkpoints of the
// log, which the library makes every 10,000 pages, and the log's start
// from its beginning after each.
void checkpoints(Driver &d, Choices &choices)
{
	d.create();
	for (int i = 0; i < 1800; i++) {
		if (choices.one_in(60))
			group(d, choices, 400, 6000);
		else if (choices.one_in(8))
			d.remove(key_of(choices, 400));
		else
			d.store(key_of(choices, 400), data_of(choices, 16384, 24576), DBM_REPLACE);
	}
	d.close();
}

// Records of many sizes, most of them then deleted, and the database
// compacted, with stores, deletes and reopens between compactions.
void compaction(Driver &d, Choices &choices)
{
	d.create();
	for (int round = 0; round < 3; round++) {
		singles(d, choices, 40, 60, 20000);
		for (int i = 0; i < 45; i++)
			d.remove(key_of(choices, 60));
		d.compact();
		singles(d, choices, 6, 60, 3000);
		if (choices.one_in(2)) {
			d.close();
			d.open();
		}
	}
	d.close();
}

// Keys longer than an engine's own limit on keys, many sharing a long
// prefix, stored, deleted and stored again, alone and in groups.
void long_keys(Driver &d, Choices &choices)
{
	d.create();
	auto long_key = [&] { return std::string(choices.between(400, 1100), 'p') + key_of(choices, 12); };
	for (int i = 0; i < 60; i++) {
		if (choices.one_in(4)) {
			d.begin();
			for (uint64_t n = choices.between(1, 6); n > 0; n--)
				d.group_store(long_key(), data_of(choices, 0, 800), mode_of(choices));
			d.commit();
		} else if (choices.one_in(3)) {
			d.remove(long_key());
		} else {
			d.store(long_key(), data_of(choices, 0, 800), mode_of(choices));
		}
	}
	d.close();
}

// Stores each made durable before the next, alone by the sync slot or
// as a group by its commit, as a program that keeps whatever it
// acknowledged makes them.
void durable_stores(Driver &d, Choices &choices)
{
	d.create();
	for (int i = 0; i < 16; i++) {
		if (choices.one_in(3)) {
			group(d, choices, 40, 3000);
			continue;
		}
		d.store(key_of(choices, 40), data_of(choices, 0, 3000), mode_of(choices));
		d.sync();
	}
	d.close();
}

const Workload table[] = {
	{"creation", creation},
	{"single_calls", single_calls},
	{"groups", groups},
	{"failed_groups", failed_groups},
	{"walks", walks},
	{"reopens", reopens},
	{"truncation", truncation},
	{"checkpoints", checkpoints},
	{"compaction", compaction},
	{"long_keys", long_keys},
	{"durable_stores", durable_stores},
};

}  // namespace

std::span<const Workload> workloads()
{
	return table;
}

const Workload *find_workload(std::string_view name)
{
	for (const Workload &w : table)
		if (name == w.name)
			return &w;
	return nullptr;
}

}  // namespace powercut
