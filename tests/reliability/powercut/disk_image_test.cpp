// SPDX-License-Identifier: MIT
// The disk model on small logs written by hand: what a cut keeps when it
// loses everything not synced, and when it keeps everything.
#include "disk_image.h"

#include <gtest/gtest.h>

namespace {

using namespace powercut;

// Builds short logs of file operations by hand, turns them into a DiskModel and compares the image
// after a cut with what the disk must hold. The first test runs a table of cases twice, once
// losing and once keeping all that is not durable. The second draws choices from many seeds and
// looks at the shape of a torn write. In both the cut comes after the last operation, so the whole
// log has happened and only durability is in question.
Op op(LogKind kind, uint32_t inode, std::string_view path = {}, std::string_view path2 = {}, std::string_view data = {},
	uint64_t value = 0)
{
	return Op{kind, inode, value, path, path2, data};
}

// A cut that loses (or keeps) every write and name not yet durable.
Image cut_all(const std::vector<Op> &ops, bool keep)
{
	// The model keeps a reference to run, so run has to outlive it.
	powercut::Run run;
	run.ops = ops;
	DiskModel model(run);
	// One byte steers the choices: 0 to keep what is not durable, 1 to lose it.
	const uint8_t policy[] = {static_cast<uint8_t>(keep ? 0 : 1)};
	ByteChoices choices(policy, sizeof policy);
	CutTally tally;
	return model.at_cut(ops.size(), choices, tally);
}

// A null expectation means that path must be missing, while an empty string means that the file is
// there with no bytes. A creation that is not synced shows both: null when lost, empty when kept.
struct Case {
	const char *what;
	std::vector<Op> ops;
	const char *path;
	const char *when_lost;  // what path holds when all not synced is lost; null: not there
	const char *when_kept;
};

// The empty path is the watched directory itself. This constant stands before cases because the
// table copies it during its own initialization.
const Op dir_synced = op(LogKind::sync_dir, 0, "");

const Case cases[] = {
	{"a synced write of a file whose name is synced",
		{op(LogKind::create, 1, "f"), dir_synced, op(LogKind::write, 1, {}, {}, "abc"), op(LogKind::sync, 1)},
		"f", "abc", "abc"},
	{"a write not synced", {op(LogKind::create, 1, "f"), dir_synced, op(LogKind::write, 1, {}, {}, "abc")}, "f", "",
		"abc"},
	{"a creation whose directory is not synced", {op(LogKind::create, 1, "f")}, "f", nullptr, ""},
	{"a synced file linked into place, the directory not synced",
		{op(LogKind::create, 1, "tmp"), op(LogKind::write, 1, {}, {}, "new"), op(LogKind::sync, 1),
			op(LogKind::link, 1, "tmp", "db")},
		"db", nullptr, "new"},
	{"the same with the directory synced after the link",
		{op(LogKind::create, 1, "tmp"), op(LogKind::write, 1, {}, {}, "new"), op(LogKind::sync, 1),
			op(LogKind::link, 1, "tmp", "db"), dir_synced},
		"db", "new", "new"},
	{"a rename not synced leaves the old name",
		{op(LogKind::create, 1, "a"), op(LogKind::write, 1, {}, {}, "x"), op(LogKind::sync, 1), dir_synced,
			op(LogKind::rename, 1, "a", "b")},
		"a", "x", nullptr},
	{"an unlink not synced leaves the file", {op(LogKind::create, 1, "a"), dir_synced, op(LogKind::unlink, 0, "a")},
		"a", "", nullptr},
	{"a truncation not synced leaves the bytes",
		{op(LogKind::create, 1, "f"), dir_synced, op(LogKind::write, 1, {}, {}, "abc"), op(LogKind::sync, 1),
			op(LogKind::truncate, 1, {}, {}, {}, 1)},
		"f", "abc", "a"},
	{"the index of the log is never on the disk",
		{op(LogKind::create, 1, "db-shm"), dir_synced, op(LogKind::write, 1, {}, {}, "i"),
			op(LogKind::sync, 1)},
		"db-shm", nullptr, nullptr},
	{"sync makes everything durable",
		{op(LogKind::create, 1, "f"), op(LogKind::write, 1, {}, {}, "s"), op(LogKind::sync_all, 0)}, "f", "s",
		"s"},
};

TEST(PowerCutDiskModel, KeepsWhatWasSyncedAndLosesOrKeepsTheRest)
{
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		for (bool keep : {false, true}) {
			Image image = cut_all(c.ops, keep);
			const char *expected = keep ? c.when_kept : c.when_lost;
			auto it = image.find(c.path);
			// A name that should be gone has no entry to read, so the loop goes on before it would
			// dereference it.
			if (expected == nullptr) {
				EXPECT_EQ(it, image.end()) << (keep ? "kept" : "lost");
				continue;
			}
			ASSERT_NE(it, image.end()) << (keep ? "kept" : "lost");
			EXPECT_EQ(it->second.bytes, expected) << (keep ? "kept" : "lost");
		}
	}
}

// A write not synced across sector boundaries, torn: the bytes of some
// whole sectors from one end are there, the rest as before.
TEST(PowerCutDiskModel, ATornWriteKeepsWholeSectorsFromOneEnd)
{
	std::string before(2048, 'o'), after(2048, 'n');
	std::vector<Op> ops = {op(LogKind::create, 1, "f"), dir_synced, op(LogKind::write, 1, {}, {}, before),
		op(LogKind::sync, 1), op(LogKind::write, 1, {}, {}, after)};
	powercut::Run run;
	run.ops = ops;
	DiskModel model(run);
	int torn = 0;
	for (uint64_t seed = 0; seed < 200; seed++) {
		RandomChoices choices(seed);
		CutTally tally;
		// The name f was synced before the writes, so at() finds it whatever the choices are.
		std::string bytes = model.at_cut(ops.size(), choices, tally).at("f").bytes;
		ASSERT_EQ(bytes.size(), 2048u);
		size_t changes = 0;
		// Counts the places where old and new bytes meet. None means the second write was kept or
		// lost whole, one means it was torn, and more would mean a hole in the middle.
		for (size_t i = 1; i < bytes.size(); i++)
			changes += bytes[i] != bytes[i - 1];
		EXPECT_LE(changes, 1u);
		if (changes == 1) {
			// The first byte unlike byte 0 marks the tear: with 1024 new bytes before 1024 old
			// ones, at is 1024, a multiple of 512.
			size_t at = bytes.find(bytes[0] == 'o' ? 'n' : 'o');
			EXPECT_EQ(at % 512, 0u) << "torn inside a sector";
			torn++;
		}
	}
	// Without one torn image among the seeds the boundary check above would never have run.
	EXPECT_GT(torn, 0);
}

}  // namespace
