// SPDX-License-Identifier: MIT
// Files crafted out of a real database of 1,205 records as an attacker
// would craft them, each once taken for sound: a branch pointing at a
// leaf two levels down (a later walk died of SIGABRT), a list of free
// pages naming a live leaf (a store lost records), a flag bit more on
// the free pages' database (the next store died of SIGABRT), a
// transaction number about to wrap (the second store after was lost),
// an interior entry of long keys without its marker (a replace of such
// a key went where no walk finds it first).  An open
// that checks the file refuses each with EIO and leaves it as it was;
// an open that trusts it (the owner's own large file) gets a handle on
// which db_check fails with EIO and no call crashes.
#include "lmdb_image.h"
#include "lmdb_samples.h"
#include "lmdb_test_files.h"
#include "../reliability/bounded_child.h"
#include "../support/dbm_handle.h"
#include "../support/file_bytes.h"
#include "../support/temp_dir.h"

#include <gtest/gtest.h>
#include <lmdb.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <ostream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The root's first child replaced by the first leaf below it: every page
// is still reached at most once and lies in the file, but that leaf now
// stands a level above the others.
void leaf_two_levels_up(LmdbImage &image)
{
	std::vector<std::vector<uint64_t>> tree = image.levels(false);
	ASSERT_GE(tree.size(), 3u) << "the sample's tree is not deep enough";
	uint64_t root = tree[0][0];
	uint64_t leaf = image.child(root, 0);
	while ((image.flags(leaf) & LmdbImage::branch) != 0)
		leaf = image.child(leaf, 0);
	image.set_child(root, 0, leaf);
}

// The oldest list of free pages, one LMDB may hand out again, names the
// last leaf of the records in place of the page LMDB hands out first.
void free_list_names_a_live_leaf(LmdbImage &image)
{
	std::vector<LmdbImage::FreeList> lists = image.free_lists();
	ASSERT_FALSE(lists.empty()) << "the sample has no free pages";
	const LmdbImage::FreeList &oldest = lists.front();
	ASSERT_LT(oldest.txnid, image.u64(image.meta_field(image.current_meta(), LmdbImage::txnid_at)));
	uint64_t count = image.u64(oldest.count_at);
	ASSERT_GE(count, 1u);
	image.set_u64(oldest.count_at + 8 * count, image.levels(false).back().back());
}

// Sorted duplicates on the free pages' database, in both meta pages.
void flag_bit_on_free_pages(LmdbImage &image)
{
	for (int meta : {0, 1}) {
		size_t at = image.db_field(meta, true, LmdbImage::db_flags_at);
		image.set_u16(at, static_cast<uint16_t>(image.u16(at) | MDB_DUPSORT));
	}
}

// The current transaction's number so large that the second commit after
// it wraps to 0, which LMDB then takes for the older meta page.
void transaction_about_to_wrap(LmdbImage &image)
{
	int current = image.current_meta();
	image.set_u64(image.meta_field(current, LmdbImage::txnid_at), ~uint64_t{0} - (current == 0 ? 1 : 0));
}

// The interior entry that leads to the long keys' next chunks ends in
// another byte than the interior marker: a walk still enters its node,
// a store of one of those keys no longer finds it and makes another.
void interior_entry_without_its_marker(LmdbImage &image)
{
	std::vector<std::vector<uint64_t>> tree = image.levels(false);
	for (uint64_t page : tree.back())
		for (size_t i = 0; i < image.nodes(page); i++) {
			size_t node = image.node(page, i);
			if (image.key_size(node) == 503 && image.bytes()[node + 8] == '\x01') {
				image.bytes()[node + 8 + 502] = '\xf7';
				return;
			}
		}
	FAIL() << "the sample has no interior entry";
}

struct Attack {
	const char *name;
	void (*craft)(LmdbImage &);
};

void PrintTo(const Attack &attack, std::ostream *os)
{
	*os << attack.name;
}

const Attack attacks[] = {
	{"a_branch_pointing_at_a_leaf_two_levels_down", leaf_two_levels_up},
	{"a_free_list_naming_a_live_leaf", free_list_names_a_live_leaf},
	{"a_flag_bit_on_the_free_pages_database", flag_bit_on_free_pages},
	{"a_transaction_number_about_to_wrap", transaction_about_to_wrap},
	{"an_interior_entry_without_its_marker", interior_entry_without_its_marker},
};

// Opens lmdb://DIR/db in a child with each access mode; returns what was
// not a refusal with EIO.
std::string opens_refused(const TempDir &dir)
{
	return in_bounded_child(
		[&]() -> std::string {
			for (int flags : {O_RDONLY, O_RDWR}) {
				errno = 0;
				DbmHandle db = open_dbm(lmdb_name(dir), flags);
				if (db != nullptr || errno != EIO)
					return std::string("open with flags ") + std::to_string(flags) + ": " +
						(db ? "opened" : std::strerror(errno));
			}
			return "";
		},
		20);
}

class LmdbCraftedFile : public testing::TestWithParam<Attack> {
protected:
	// Writes the crafted file of the shape as lmdb://DIR/db.
	void craft(const SampleShape &shape)
	{
		LmdbImage image(sample_database(dir, shape));
		GetParam().craft(image);
		crafted = image.bytes();
		write_file(dir / "db.db", crafted);
	}

	void expect_left_as_it_was()
	{
		EXPECT_TRUE(read_file(dir / "db.db") == crafted) << "the refused file was changed";
		EXPECT_EQ(access((dir / "db.db-lock").c_str(), F_OK), -1) << "the refused open made a lock file";
	}

	TempDir dir;
	std::string crafted;
};

TEST_P(LmdbCraftedFile, IsRefusedByTheOpenOfASmallFile)
{
	craft(attack_sample);
	ASSERT_LT(crafted.size(), size_t{1} << 20);
	EXPECT_EQ(opens_refused(dir), "");
	expect_left_as_it_was();
}

TEST_P(LmdbCraftedFile, FailsDbCheckWhereTheOpenTrustsIt)
{
	craft(large_attack_sample);
	ASSERT_GT(crafted.size(), size_t{1} << 20);
	EXPECT_EQ(in_bounded_child([&] { return use_database(lmdb_name(dir)); }, 20), "damaged");
}

// Another user may have written a file that is not the caller's or
// root's, or that its group or others may write: the open checks it
// whole, whatever its size.
TEST_P(LmdbCraftedFile, IsRefusedByTheOpenOfAFileAnotherUserMayHaveWritten)
{
	craft(large_attack_sample);
	for (mode_t mode : {0664, 0646}) {
		ASSERT_EQ(chmod((dir / "db.db").c_str(), mode), 0);
		EXPECT_EQ(opens_refused(dir), "") << "mode " << std::oct << mode;
		expect_left_as_it_was();
	}
	if (geteuid() != 0)
		GTEST_SKIP() << "a file of another owner needs root to make; the modes were checked";
	ASSERT_EQ(chmod((dir / "db.db").c_str(), 0644), 0);
	ASSERT_EQ(chown((dir / "db.db").c_str(), 65534, 65534), 0);
	EXPECT_EQ(opens_refused(dir), "") << "owned by nobody";
	expect_left_as_it_was();
}

INSTANTIATE_TEST_SUITE_P(Attacks, LmdbCraftedFile, testing::ValuesIn(attacks),
	[](const testing::TestParamInfo<Attack> &info) { return std::string(info.param.name); });

// Damage behind meta pages that keep changing, as a writer that takes no
// lock of this library's changes them: the check cannot wait for a pause,
// so it holds this library's writers off and checks once more, and finds
// the damage instead of leaving the file to LMDB.
TEST(LmdbCraftedFileUnderWrites, DamageBehindMetaPagesThatKeepChangingIsFound)
{
	TempDir dir;
	LmdbImage image(sample_database(dir, attack_sample));
	uint64_t root = image.root(false);
	image.set_child(root, 1, image.child(root, 0));  // a page reached twice
	write_file(dir / "db.db", image.bytes());
	// The older meta page's map size, which LMDB does not read.
	off_t at = static_cast<off_t>(image.meta_field(1 - image.current_meta(), 32));
	int started[2];
	ASSERT_EQ(pipe(started), 0);
	pid_t writer = fork();
	ASSERT_GE(writer, 0);
	if (writer == 0) {
		alarm(30);
		int fd = open((dir / "db.db").c_str(), O_WRONLY);
		for (uint64_t i = 0; fd >= 0; i++) {
			if (pwrite(fd, &i, sizeof i, at) != sizeof i)
				break;
			if (i == 0 && write(started[1], "w", 1) != 1)
				break;
		}
		_exit(1);
	}
	char byte = 0;
	close(started[1]);
	ASSERT_EQ(read(started[0], &byte, 1), 1) << "the writer did not start";
	close(started[0]);
	std::string refused = opens_refused(dir);
	kill(writer, SIGKILL);
	waitpid(writer, nullptr, 0);
	EXPECT_EQ(refused, "");
}

}  // namespace
