// SPDX-License-Identifier: MIT
// A fuzzer of LMDB files: real databases of this engine, mutated where
// LMDB trusts the file (meta pages, branch pointers, lists of free pages,
// page headers, nodes, flags, overflow runs, whole pages copied over
// others) and by random byte flips, each file used in a child process
// as a program would (use_database).  No child may end by a signal or
// hang; an open that refuses a file with EIO leaves it as it was, with
// no lock file; and a file db_check passes works for every call after,
// no record lost to a store or a delete.  Three databases: one under
// 1 MiB with keys long enough to be kept in chunks, one of 6 MB with
// lists of free pages in overflow runs, one whose many lists of free
// pages fill a tree of two levels.
//   NDBM_ROUNDS=n  files of each database and seed (CI: 400, 60, 60; a
//                  quarter of that under the sanitizers)
//   NDBM_SEED=n    that seed alone
#include "lmdb_image.h"
#include "lmdb_samples.h"
#include "lmdb_test_files.h"
#include "../reliability/bounded_child.h"
#include "../reliability/choices.h"
#include "../reliability/run_config.h"
#include "../support/file_bytes.h"
#include "../support/temp_dir.h"

#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What the pristine database holds, found before any mutation, so that
// a mutation never reads a pointer an earlier one changed.
struct Layout {
	std::vector<uint64_t> branches, leaves, overflows, listed;
	std::vector<size_t> branch_nodes, leaf_nodes, big_nodes;
	std::vector<LmdbImage::FreeList> free_lists;
};

Layout layout_of(const LmdbImage &image)
{
	Layout out;
	for (bool free_db : {false, true}) {
		for (const std::vector<uint64_t> &level : image.levels(free_db))
			for (uint64_t page : level) {
				bool branch = (image.flags(page) & LmdbImage::branch) != 0;
				(branch ? out.branches : out.leaves).push_back(page);
				for (size_t i = 0; i < image.nodes(page); i++)
					(branch ? out.branch_nodes : out.leaf_nodes).push_back(image.node(page, i));
			}
		for (size_t node : image.big_nodes(free_db)) {
			out.big_nodes.push_back(node);
			out.overflows.push_back(image.u64(image.data_at(node)));
		}
	}
	out.free_lists = image.free_lists();
	for (const LmdbImage::FreeList &list : out.free_lists)
		for (uint64_t i = 1; i <= image.u64(list.count_at); i++)
			out.listed.push_back(image.u64(list.count_at + 8 * i));
	return out;
}

// The larger one's group may write it, so that the open checks it too:
// an owner's own large file the open trusts, and LMDB may crash on its
// damage before a program could call db_check (lmdb_crafted_test.cpp
// calls it on such files).
struct Base {
	const char *name;
	SampleShape shape;
	mode_t mode;
	long ci_rounds;  // files of a large database cost more
};

const Base bases[] = {
	{"small", SampleShape{300, 12, 24, 12, 0, 0, 40}, 0644, 400},
	{"large", SampleShape{1200, 12, 700, 350, 0, 0, 0}, 0664, 60},
	{"held", SampleShape{2000, 0, 0, 0, 0, 400, 0}, 0664, 60},
};

// A quarter of the files under the sanitizers, each a child's fork.
constexpr long ci_share = under_address_sanitizer ? 4 : 1;

class Mutator {
public:
	Mutator(LmdbImage &image, const Layout &layout, Choices &choices)
	    : image_(image), layout_(layout), choices_(choices)
	{}

	// One to three mutations; returns what they were.
	std::string mutate()
	{
		std::string what;
		for (uint64_t n = choices_.one_in(4) ? choices_.between(2, 3) : 1; n > 0; n--)
			what += (what.empty() ? "" : ", ") + one();
		return what;
	}

private:
	std::string one()
	{
		switch (choices_.below(11)) {
		case 0:
			return meta_field();
		case 1:
			return branch_pointer();
		case 2:
			return free_list();
		case 3:
			return page_header();
		case 4:
			return node_field();
		case 5:
			return overflow_run();
		case 6:
			return page_copy();
		case 7:
			return node_order();
		case 8:
			return file_length();
		case 9:
			return entry_bytes();
		default:
			return byte_flips();
		}
	}

	template <class T>
	T pick(const std::vector<T> &from)
	{
		return from[choices_.below(from.size())];
	}

	// A page an attacker would point at: one of each kind, or past them.
	uint64_t some_page()
	{
		const std::vector<uint64_t> *kinds[] = {
			&layout_.branches, &layout_.leaves, &layout_.overflows, &layout_.listed};
		const std::vector<uint64_t> &kind = *kinds[choices_.below(4)];
		if (kind.empty() || choices_.one_in(4))
			return choices_.below(image_.pages() + 4);
		return pick(kind);
	}

	// A value near the old one, or one that means something to LMDB.
	uint64_t nearby(uint64_t old)
	{
		switch (choices_.below(10)) {
		case 0:
			return 0;
		case 1:
			return old + 1;
		case 2:
			return old - 1;
		case 3:
			return old ^ (uint64_t{1} << choices_.below(16));
		case 4:
			return some_page();
		case 5:
			return ~uint64_t{0} - choices_.below(2);
		case 6:
			return old + choices_.between(2, 64);
		case 7:
			return old * 2;
		case 8:
			return uint64_t{1} << choices_.between(31, 63);
		default:
			return choices_.below(uint64_t{1} << 32);
		}
	}

	void set(size_t at, size_t width, uint64_t value)
	{
		if (width == 2)
			image_.set_u16(at, static_cast<uint16_t>(value));
		else if (width == 4)
			image_.set_u32(at, static_cast<uint32_t>(value));
		else
			image_.set_u64(at, value);
	}
	uint64_t get(size_t at, size_t width) const
	{
		return width == 2 ? image_.u16(at) : width == 4 ? image_.u32(at) : image_.u64(at);
	}

	std::string meta_field()
	{
		struct Field {
			size_t at, width;
		};
		static const Field fields[] = {{0, 8}, {10, 2}, {16, 4}, {20, 4}, {24, 8}, {32, 8}, {40, 4}, {44, 2},
			{46, 2}, {48, 8}, {56, 8}, {64, 8}, {72, 8}, {80, 8}, {88, 4}, {92, 2}, {94, 2}, {96, 8},
			{104, 8}, {112, 8}, {120, 8}, {128, 8}, {136, 8}, {144, 8}};
		Field f = pick(std::vector<Field>(std::begin(fields), std::end(fields)));
		uint64_t which = choices_.below(3);  // the current page, the older, both
		int current = image_.current_meta();
		uint64_t value = nearby(get(image_.meta_field(current, f.at), f.width));
		for (int meta : {current, 1 - current})
			if (which == 2 || (meta == current) == (which == 0))
				set(image_.meta_field(meta, f.at), f.width, value);
		return "meta field at " + std::to_string(f.at) + " of " +
			(which == 2                  ? "both"
					: which == 0 ? "current"
						     : "older");
	}

	std::string branch_pointer()
	{
		if (layout_.branch_nodes.empty())
			return byte_flips();
		size_t node = pick(layout_.branch_nodes);
		uint64_t child = image_.u16(node) | uint64_t{image_.u16(node + 2)} << 16;
		uint64_t value = choices_.one_in(2) ? some_page() : nearby(child);
		image_.set_u16(node, static_cast<uint16_t>(value));
		image_.set_u16(node + 2, static_cast<uint16_t>(value >> 16));
		image_.set_u16(node + 4, static_cast<uint16_t>(value >> 32));
		return "branch pointer at " + std::to_string(node);
	}

	std::string free_list()
	{
		if (layout_.free_lists.empty())
			return meta_field();
		const LmdbImage::FreeList &list = pick(layout_.free_lists);
		uint64_t count = image_.u64(list.count_at);
		switch (choices_.below(4)) {
		case 0:
			image_.set_u64(list.count_at, nearby(count));
			return "count of a free list";
		case 1:
			image_.set_u64(list.key_at, nearby(list.txnid));
			return "transaction of a free list";
		case 2:
			if (count > 0 && !layout_.listed.empty()) {
				image_.set_u64(list.count_at + 8 * choices_.between(1, count), pick(layout_.listed));
				return "a free page listed twice";
			}
			[[fallthrough]];
		default:
			if (count == 0)
				return meta_field();
			size_t at = list.count_at + 8 * choices_.between(1, count);
			image_.set_u64(at, choices_.one_in(2) ? some_page() : nearby(image_.u64(at)));
			return "entry of a free list";
		}
	}

	std::string page_header()
	{
		uint64_t page = some_page() % std::max<uint64_t>(image_.pages(), 1);
		size_t at = image_.page_at(page);
		switch (choices_.below(4)) {
		case 0:
			set(at, 8, nearby(image_.u64(at)));
			break;
		case 1:
			set(at + 10, 2, nearby(image_.u16(at + 10)));
			break;
		case 2:
			set(at + 12, 2, nearby(image_.u16(at + 12)));
			break;
		default:
			set(at + 14, 2, nearby(image_.u16(at + 14)));
			break;
		}
		return "header of page " + std::to_string(page);
	}

	std::string node_field()
	{
		const std::vector<size_t> &nodes =
			choices_.one_in(3) || layout_.branch_nodes.empty() ? layout_.leaf_nodes : layout_.branch_nodes;
		size_t node = pick(nodes);
		size_t at = node + 2 * choices_.below(4);  // size or child, flags, key size
		set(at, 2, choices_.one_in(3) ? image_.u16(at) ^ (1u << choices_.below(16)) : nearby(image_.u16(at)));
		return "node field at " + std::to_string(at);
	}

	std::string overflow_run()
	{
		if (layout_.big_nodes.empty())
			return node_field();
		size_t node = pick(layout_.big_nodes);
		size_t first = image_.page_at(image_.u64(image_.data_at(node)));
		switch (choices_.below(3)) {
		case 0:
			set(first + 12, 4, nearby(image_.u32(first + 12)));
			return "length of an overflow run";
		case 1:
			set(image_.data_at(node), 8, some_page());
			return "page of an overflow run";
		default:
			set(node, 2, nearby(image_.u16(node)));
			return "size of data in an overflow run";
		}
	}

	// A page written over another: an older version of a page, or one of
	// another kind, as a lying disk or an attacker would leave it.
	std::string page_copy()
	{
		uint64_t from = some_page() % image_.pages(), to = some_page() % image_.pages();
		std::copy_n(image_.bytes().begin() + static_cast<long>(image_.page_at(from)), image_.page_size(),
			image_.bytes().begin() + static_cast<long>(image_.page_at(to)));
		if (choices_.one_in(2))
			image_.set_u64(image_.page_at(to), to);
		return "page " + std::to_string(from) + " copied over " + std::to_string(to);
	}

	// Two nodes of a page trade places in its order.
	std::string node_order()
	{
		const std::vector<uint64_t> &pages =
			choices_.one_in(2) || layout_.branches.empty() ? layout_.leaves : layout_.branches;
		uint64_t page = pick(pages);
		size_t n = image_.nodes(page);
		if (n < 2)
			return byte_flips();
		size_t a = image_.pointer_at(page, choices_.below(n)), b = image_.pointer_at(page, choices_.below(n));
		uint16_t first = image_.u16(a);
		image_.set_u16(a, image_.u16(b));
		image_.set_u16(b, first);
		return "nodes reordered in page " + std::to_string(page);
	}

	// A byte of a leaf's key or data changed: keys out of order, or out
	// of the layout of keys kept in chunks.
	std::string entry_bytes()
	{
		size_t node = pick(layout_.leaf_nodes);
		size_t bytes = image_.key_size(node) + std::min<size_t>(image_.data_size(node), 64);
		size_t at = node + 8 + choices_.below(std::max<size_t>(bytes, 1));
		image_.set_u16(at, static_cast<uint16_t>(image_.u16(at) ^ (1u << choices_.below(16))));
		return "bytes of an entry at " + std::to_string(node);
	}

	// The file cut at a page, or grown by pages of zeros or of copies.
	std::string file_length()
	{
		std::string &bytes = image_.bytes();
		uint64_t pages = image_.pages();
		if (choices_.one_in(2)) {
			bytes.resize(image_.page_at(choices_.between(pages / 2, pages - 1)));
			return "file cut short";
		}
		uint64_t from = choices_.below(pages);
		for (uint64_t n = choices_.between(1, 4); n > 0; n--)
			bytes += choices_.one_in(2) ? std::string(image_.page_size(), '\0')
						    : bytes.substr(image_.page_at(from), image_.page_size());
		return "file grown";
	}

	std::string byte_flips()
	{
		for (uint64_t n = choices_.between(1, 8); n > 0; n--) {
			uint64_t region = choices_.below(3);
			size_t at = region == 0 ? choices_.below(2 * image_.page_size())
				: region == 1   ? image_.page_at(choices_.below(image_.pages())) + choices_.below(64)
						: choices_.below(image_.bytes().size());
			image_.bytes()[at] =
				static_cast<char>(image_.bytes()[at] ^ static_cast<char>(choices_.between(1, 255)));
		}
		return "bytes flipped";
	}

	LmdbImage &image_;
	const Layout &layout_;
	Choices &choices_;
};

using FuzzCase = std::tuple<Base, uint64_t>;

class LmdbFileFuzz : public testing::TestWithParam<FuzzCase> {};

TEST_P(LmdbFileFuzz, NoFileEndsAChildAndNoneThatPassesLosesARecord)
{
	const auto &[base, seed] = GetParam();
	TempDir dir;
	const std::string pristine = sample_database(dir, base.shape);
	const Layout layout = layout_of(LmdbImage(pristine));
	long rounds = count_from_env("NDBM_ROUNDS", base.ci_rounds / ci_share);
	std::map<std::string, long> outcomes;
	for (long round = 0; round < rounds; round++) {
		RandomChoices choices(derive_seed(seed, static_cast<uint64_t>(round)));
		LmdbImage image(pristine);
		std::string what = Mutator(image, layout, choices).mutate();
		write_file(dir / "db.db", image.bytes());
		chmod((dir / "db.db").c_str(), base.mode);
		unlink((dir / "db.db-lock").c_str());
		std::string outcome = in_bounded_child([&] { return use_database(lmdb_name(dir)); }, 30);
		std::string where = "round " + std::to_string(round) + " (" + what + "), " + replay_hint(seed);
		if (outcome == "refused") {
			EXPECT_TRUE(read_file(dir / "db.db") == image.bytes())
				<< "a refused file was changed: " << where;
			EXPECT_NE(access((dir / "db.db-lock").c_str(), F_OK), 0)
				<< "a refused open made a lock file: " << where;
		}
		bool known = outcome == "refused" || outcome == "foreign" || outcome == "damaged" || outcome == "sound";
		EXPECT_TRUE(known) << outcome << ": " << where;
		outcomes[known ? outcome : "wrong"]++;
	}
	std::cout << "[ figures  ] lmdb file fuzzer, " << base.name << " database, seed " << seed << ": " << rounds
		  << " files, " << outcomes["refused"] << " refused at the open, " << outcomes["foreign"]
		  << " refused as foreign, " << outcomes["damaged"] << " failed db_check, " << outcomes["sound"]
		  << " passed it and stayed sound, " << outcomes["wrong"] << " wrong\n";
}

std::vector<FuzzCase> fuzz_cases()
{
	std::vector<FuzzCase> out;
	for (const Base &base : bases)
		for (uint64_t seed : seeds_from_env({1}))
			out.emplace_back(base, seed);
	return out;
}

INSTANTIATE_TEST_SUITE_P(
	Databases, LmdbFileFuzz, testing::ValuesIn(fuzz_cases()), [](const testing::TestParamInfo<FuzzCase> &info) {
		return std::string(std::get<0>(info.param).name) + "_seed_" + std::to_string(std::get<1>(info.param));
	});

}  // namespace
