// SPDX-License-Identifier: MIT
// The whole check of a data file's structure, read with pread: at an
// open, before LMDB reads the file, and in db_check.  LMDB trusts every
// page it reads: a page number, offset, count or flag that lies makes it
// read outside a page or the file, stop on one of its assertions
// (SIGABRT), or hand out pages still in use and lose records.  A file
// that passes is one LMDB and this engine could have written, in all
// that their calls rely on (lmdb_layout.h has the layout):
// - Both meta pages: their own page number, the meta flag alone, magic,
//   format and page size, roots and last pages inside the file
//   (read_metas, lmdb_file.cpp); a transaction number of the page's
//   parity, or 0 (a new file's), far from where it would wrap; on the
//   free pages' database the flags LMDB sets there (integer keys, and
//   the environment's flags that fit the word: a fixed map, no
//   subdirectory), on the records' none (this engine makes no
//   sub-databases and no sorted duplicates); a depth, root and counts
//   that agree (an empty tree has no root, depth or pages).  The older
//   page may describe an older snapshot, and LMDB reads only the current
//   one: it need only be sound and not newer.
// - The current page's two trees, walked from their roots: every page
//   inside the file and at most the last page, reached once; branch
//   pages down to the depth the meta page gives, leaves there; headers of
//   the kind the level asks for and no other flag, lower and upper even
//   and in order, two children in a branch at least, an entry in a leaf;
//   node offsets even and past upper, the nodes filling the space from
//   upper to the page's end without overlapping; keys of 1 to LMDB's
//   longest (8 in the free pages' database, whose keys are numbers), in
//   order within the page and inside the bounds the parent's keys give
//   (but a branch's first key, which LMDB never reads); in a leaf no node
//   flag but big data, the data no larger than LMDB puts in a page, or in
//   an overflow run of the overflow flag alone, long enough, inside the
//   file and owned once; the pages and entries the meta page counts.
// - The records' entries, in key order, in the layout of lmdb_keys.h
//   (RecordLayout below): without this library's mark first, the file is
//   another program's (EINVAL).
// - Every list of free pages (a record of the free pages' database: a
//   count, then that many pages, decreasing; the record may have room for
//   more) keyed by a transaction from 1 to the current one, naming pages
//   from 2 to the last page, none of a tree, none twice.
// - Every page from 0 to the last a meta page, a page of a tree or of an
//   overflow run, or listed free: 2 + the trees' pages + the listed
//   pages = last page + 1.  Legal and not reached: pages past the last
//   page, which a commit under way or one that failed wrote; the file
//   ending before the last page where the pages past its end are listed
//   (allocated and freed again unwritten in one transaction).  Pages
//   freed by transactions newer than the oldest reader are listed like
//   any other: a commit lists the pages it freed under its own number,
//   and those it took from the lists and did not use under numbers below
//   the oldest reader's, so that every page LMDB allocated is in the
//   current snapshot, in one of its lists, or past its last page.
//
// Commits beside the check.  A commit writes pages that no snapshot of
// the last two commits holds, then one meta page: a check that found
// both meta pages the same before and after it read one snapshot whole,
// and what it found is the file's.  A check that found damage after a
// commit came is made again, and then once more with the writer lock
// held shared (lmdb_locks.h, through its turn, so that a writer that
// commits without pause holds the check back for one commit at most),
// so that no handle commits meanwhile, waiting as long as the caller's
// wait (EAGAIN past that).  A caller that holds the writer lock, a
// group's, sees no commit; one that holds a read transaction of a
// snapshot has its pages kept from reuse (verify_snapshot), and needs
// only read that snapshot's meta page whole.

// Cost: one read of every page of the two trees, of the first page of
// every overflow run (of all of it for every_page) and of every list of
// free pages; a bit of memory for every page up to the last, a page of
// memory for every level.
#include "lmdb_handle.h"
#include "lmdb_keys.h"
#include "lmdb_layout.h"
#include "lmdb_locks.h"

#include <lmdb.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// LMDB's cursor holds 32 pages, and a split of the root adds a level.
constexpr unsigned deepest = 31;
constexpr uint16_t free_db_flags = MDB_INTEGERKEY;
constexpr uint16_t environment_flags = MDB_FIXEDMAP | MDB_NOSUBDIR;
constexpr size_t txnid_bytes = 8, pgno_bytes = 8;
// A transaction number no commit after it can take past 2^64, where LMDB
// would wrap to 0 and take the older meta page for the current one.
constexpr uint64_t last_txnid = uint64_t{1} << 62;
// Walks before the writers are held off: once a walk met commits that
// reused its pages, most walks do, as long as the writer keeps on.
constexpr int most_walks = 2;
// Files up to this size are checked at every open.
constexpr uint64_t small_file_bytes = 1 << 20;

size_t even(size_t n) noexcept
{
	return (n + 1) & ~size_t{1};
}

// The most a leaf node holds in its page, LMDB's me_nodemax.
size_t node_max(size_t page_size) noexcept
{
	return (((page_size - page_header_bytes) / 2) & ~size_t{1}) - sizeof(uint16_t);
}

// LMDB's longest key: fixed when LMDB was built, or else what the page
// size leaves.
size_t max_key(size_t page_size) noexcept
{
	static const size_t fixed = [] {
		MDB_env *env = nullptr;
		if (mdb_env_create(&env) != 0)
			return size_t{0};
		int bytes = mdb_env_get_maxkeysize(env);
		mdb_env_close(env);
		return bytes > 0 ? static_cast<size_t>(bytes) : size_t{0};
	}();
	return fixed != 0 ? fixed : node_max(page_size) - (node_header_bytes + 48);
}

// Pages from 0 to the last, each taken at most once.
class PageMap {
public:
	explicit PageMap(uint64_t pages) : words_((pages + 63) / 64, 0), pages_(pages) {}

	// Takes count pages from first on: false when one is a meta page, at
	// or past limit, or taken already.
	bool take(uint64_t first, uint64_t count, uint64_t limit) noexcept
	{
		limit = std::min(limit, pages_);
		if (first < 2 || count == 0 || first >= limit || count > limit - first)
			return false;
		for (uint64_t page = first; page < first + count; page++) {
			uint64_t &word = words_[page / 64], bit = uint64_t{1} << (page % 64);
			if ((word & bit) != 0)
				return false;
			word |= bit;
		}
		taken_ += count;
		return true;
	}
	uint64_t taken() const noexcept { return taken_; }

private:
	std::vector<uint64_t> words_;
	uint64_t pages_, taken_ = 0;
};

// A key's bound from a parent: none at the tree's edge.
using Bound = std::optional<std::string_view>;

struct Counts {
	uint64_t branch_pages = 0, leaf_pages = 0, overflow_pages = 0, entries = 0;
	bool operator==(const Counts &) const = default;
};

// The records' layout of lmdb_keys.h, entry by entry in key order: the
// mark first (without it the records are another program's), the count
// of nodes, terminal entries of at most a chunk past their level, and
// interior entries of a chunk and the interior marker, each naming a
// node of a larger number than its own level's, named once, whose level
// holds an entry, the count of nodes agreeing.
class RecordLayout {
public:
	explicit RecordLayout(size_t chunk) noexcept : chunk_(chunk) {}
	// An entry, its data null when it lies in an overflow run: 0, EINVAL
	// (no mark), EIO.
	int entry(std::string_view key, const std::string_view *data);
	// After the last entry.
	int end() const noexcept;

private:
	static constexpr char meta_tag = 0x00, node_tag = 0x02, interior_marker = '\xff';
	static constexpr size_t number_bytes = 8;
	static uint64_t number_of(std::string_view bytes) noexcept
	{
		uint64_t n = 0;
		for (char c : bytes)
			n = n << 8 | static_cast<unsigned char>(c);
		return n;
	}
	int nodes_entry(std::string_view key, const std::string_view *data) noexcept;

	size_t chunk_;
	bool marked_ = false, nodes_seen_ = false;
	uint64_t interiors_ = 0, nodes_next_ = 1, nodes_interiors_ = 0;
	std::set<uint64_t> named_, filled_;  // nodes interior entries name; nodes with entries
};

int RecordLayout::entry(std::string_view key, const std::string_view *data)
{
	if (!marked_) {
		marked_ = key == mark_key && data != nullptr && *data == mark_value;
		return marked_ ? 0 : EINVAL;
	}
	size_t level = 1;
	uint64_t node = 0;  // of the level; the root's is 0
	if (key[0] == meta_tag)
		return nodes_entry(key, data);
	if (key[0] == node_tag) {
		if (key.size() < 1 + number_bytes || named_.count(node = number_of(key.substr(1, number_bytes))) == 0)
			return EIO;  // no interior entry before it names it
		filled_.insert(node);
		level = 1 + number_bytes;
	} else if (key[0] != root_tag) {
		return EIO;
	}
	if (key.size() != level + chunk_ + 1)
		return key.size() <= level + chunk_ ? 0 : EIO;
	if (key.back() != interior_marker || data == nullptr || data->size() != number_bytes ||
		number_of(*data) <= node || !named_.insert(number_of(*data)).second)
		return EIO;
	interiors_++;
	return 0;
}

int RecordLayout::nodes_entry(std::string_view key, const std::string_view *data) noexcept
{
	if (key.substr(1) != "nodes" || data == nullptr || data->size() != 2 * number_bytes)
		return EIO;
	nodes_seen_ = true;
	nodes_next_ = number_of(data->substr(0, number_bytes));
	nodes_interiors_ = number_of(data->substr(number_bytes));
	return 0;
}

int RecordLayout::end() const noexcept
{
	if (!marked_)
		return EINVAL;
	bool sound = named_ == filled_ && interiors_ == nodes_interiors_ &&
		(named_.empty() || *named_.rbegin() < nodes_next_) && (nodes_seen_ || named_.empty());
	return sound ? 0 : EIO;
}

// The walk of the current snapshot's trees; every call returns 0, EIO
// for damage, or the errno of a read.
class TreeWalk {
public:
	TreeWalk(int fd, const LmdbMeta &meta, uint64_t file_bytes, PageMap &taken, FileReading reading)
	    : fd_(fd), page_size_(meta.page_size()), readable_(std::min(meta.last_page + 1, file_bytes / page_size_)),
	      last_page_(meta.last_page), txnid_(meta.txnid), node_max_(node_max(page_size_)),
	      max_key_(max_key(page_size_)), reading_(reading), taken_(taken), records_(chunk_of(max_key_))
	{}

	int tree(const LmdbTree &db, bool free_db);

private:
	int read(uint64_t pgno, unsigned level);
	int layout(const unsigned char *page, bool is_leaf, size_t &count);
	int page(uint64_t pgno, unsigned level, Bound low, Bound high);
	int branch(const unsigned char *page, size_t count, unsigned level, Bound low, Bound high);
	int leaf(const unsigned char *page, size_t count, Bound low, Bound high);
	int data(const unsigned char *node, std::string_view key);
	int overflow(uint64_t first, uint64_t bytes, std::string_view key);
	int free_list(std::string_view key, const unsigned char *ids, uint64_t bytes);
	int read_run(off_t at, uint64_t bytes);

	static uint16_t u16(const unsigned char *at) noexcept { return field<uint16_t>(at, 0); }
	static std::string_view key_of(const unsigned char *node) noexcept
	{
		return {reinterpret_cast<const char *>(node) + node_header_bytes, u16(node + 6)};
	}
	static const unsigned char *node(const unsigned char *page, size_t i) noexcept
	{
		return page + u16(page + page_header_bytes + 2 * i);
	}
	bool key_fits(std::string_view key) const noexcept
	{
		return free_db_ ? key.size() == txnid_bytes : !key.empty() && key.size() <= max_key_;
	}
	// LMDB's order: bytes, or in the free pages' database numbers.
	bool before(std::string_view a, std::string_view b) const noexcept
	{
		if (!free_db_)
			return a < b;
		return field<uint64_t>(reinterpret_cast<const unsigned char *>(a.data()), 0) <
			field<uint64_t>(reinterpret_cast<const unsigned char *>(b.data()), 0);
	}
	bool inside(std::string_view key, Bound low, Bound high) const noexcept
	{
		return (!low || !before(key, *low)) && (!high || before(key, *high));
	}
	size_t node_bytes(const unsigned char *node, bool is_leaf) const noexcept;

	int fd_;
	uint64_t page_size_, readable_, last_page_, txnid_;
	size_t node_max_, max_key_;
	FileReading reading_;
	PageMap &taken_;
	RecordLayout records_;
	bool free_db_ = false;
	unsigned depth_ = 0;
	Counts counts_;
	std::vector<std::vector<unsigned char>> levels_;  // the page read at each level
	std::vector<std::pair<size_t, size_t>> extents_;  // of the nodes of the page in hand
	std::vector<unsigned char> list_;                 // the data of an overflow run
};

int TreeWalk::tree(const LmdbTree &db, bool free_db)
{
	free_db_ = free_db;
	depth_ = db.depth;
	counts_ = Counts{};
	if (db.root != no_page) {
		levels_.resize(depth_);
		for (std::vector<unsigned char> &level : levels_)
			level.resize(page_size_);
		if (int err = page(db.root, 0, std::nullopt, std::nullopt))
			return err;
	}
	if (counts_ != Counts{db.branch_pages, db.leaf_pages, db.overflow_pages, db.entries})
		return EIO;
	return free_db_ ? 0 : records_.end();
}

int TreeWalk::read(uint64_t pgno, unsigned level)
{
	unsigned char *page = levels_[level].data();
	ssize_t n = pread(fd_, page, page_size_, static_cast<off_t>(pgno * page_size_));
	if (n < 0)
		return errno;
	return static_cast<uint64_t>(n) == page_size_ && field<uint64_t>(page, 0) == pgno ? 0 : EIO;
}

// The bytes a node takes in its page, as LMDB counts them.
size_t TreeWalk::node_bytes(const unsigned char *node, bool is_leaf) const noexcept
{
	uint64_t bytes = node_header_bytes + u16(node + 6);
	if (is_leaf)
		bytes +=
			(u16(node + 4) & big_data_node) != 0 ? pgno_bytes : (u16(node) | uint64_t{u16(node + 2)} << 16);
	return static_cast<size_t>(std::min<uint64_t>(even(bytes), page_size_ + 1));
}

// The page's header and the place of each node; count is set to the
// number of nodes.
int TreeWalk::layout(const unsigned char *page, bool is_leaf, size_t &count)
{
	uint16_t flags = u16(page + 10), lower = u16(page + 12), upper = u16(page + 14);
	if (flags != (is_leaf ? leaf_page : branch_page) || lower < page_header_bytes || lower > upper ||
		upper > page_size_ || lower % 2 != 0 || upper % 2 != 0)
		return EIO;
	count = (lower - page_header_bytes) / 2;
	if (count < (is_leaf ? 1u : 2u))
		return EIO;
	extents_.clear();
	size_t used = 0;
	for (size_t i = 0; i < count; i++) {
		size_t at = u16(page + page_header_bytes + 2 * i);
		if (at % 2 != 0 || at < upper || at + node_header_bytes > page_size_)
			return EIO;
		size_t bytes = node_bytes(page + at, is_leaf);
		if (bytes > page_size_ - at)
			return EIO;
		extents_.emplace_back(at, at + bytes);
		used += bytes;
	}
	std::sort(extents_.begin(), extents_.end());
	for (size_t i = 1; i < extents_.size(); i++)
		if (extents_[i].first < extents_[i - 1].second)
			return EIO;
	return used == page_size_ - upper ? 0 : EIO;
}

int TreeWalk::page(uint64_t pgno, unsigned level, Bound low, Bound high)
{
	if (!taken_.take(pgno, 1, readable_))
		return EIO;
	if (int err = read(pgno, level))
		return err;
	const unsigned char *bytes = levels_[level].data();
	bool is_leaf = level + 1 == depth_;
	size_t count = 0;
	if (int err = layout(bytes, is_leaf, count))
		return err;
	return is_leaf ? leaf(bytes, count, low, high) : branch(bytes, count, level, low, high);
}

// Child i holds the keys from key i (from the parent's bound, for the
// first) to key i + 1 (to the parent's bound, for the last).
int TreeWalk::branch(const unsigned char *page, size_t count, unsigned level, Bound low, Bound high)
{
	counts_.branch_pages++;
	for (size_t i = 1; i < count; i++) {
		std::string_view key = key_of(node(page, i));
		if (!key_fits(key) || !inside(key, low, high) || (i > 1 && !before(key_of(node(page, i - 1)), key)))
			return EIO;
	}
	for (size_t i = 0; i < count; i++) {
		const unsigned char *n = node(page, i);
		uint64_t child = u16(n) | uint64_t{u16(n + 2)} << 16 | uint64_t{u16(n + 4)} << 32;
		Bound child_low = i == 0 ? low : Bound(key_of(n));
		Bound child_high = i + 1 == count ? high : Bound(key_of(node(page, i + 1)));
		if (int err = this->page(child, level + 1, child_low, child_high))
			return err;
	}
	return 0;
}

int TreeWalk::leaf(const unsigned char *page, size_t count, Bound low, Bound high)
{
	counts_.leaf_pages++;
	counts_.entries += count;
	for (size_t i = 0; i < count; i++) {
		const unsigned char *n = node(page, i);
		std::string_view key = key_of(n);
		if (!key_fits(key) || !inside(key, low, high) || (i > 0 && !before(key_of(node(page, i - 1)), key)))
			return EIO;
		if (int err = data(n, key))
			return err;
	}
	return 0;
}

int TreeWalk::data(const unsigned char *node, std::string_view key)
{
	uint16_t flags = u16(node + 4);
	uint64_t bytes = u16(node) | uint64_t{u16(node + 2)} << 16;
	const unsigned char *at = node + node_header_bytes + key.size();
	if (flags == big_data_node) {
		if (int err = overflow(field<uint64_t>(at, 0), bytes, key))
			return err;
		return free_db_ ? 0 : records_.entry(key, nullptr);
	}
	if (flags != 0 || node_header_bytes + key.size() + bytes > node_max_)
		return EIO;
	std::string_view in_page(reinterpret_cast<const char *>(at), bytes);
	return free_db_ ? free_list(key, at, bytes) : records_.entry(key, &in_page);
}

int TreeWalk::overflow(uint64_t first, uint64_t bytes, std::string_view key)
{
	unsigned char header[page_header_bytes];
	if (first < 2 || first >= readable_)
		return EIO;
	off_t at = static_cast<off_t>(first * page_size_);
	ssize_t n = pread(fd_, header, sizeof header, at);
	if (n < 0)
		return errno;
	uint64_t run = field<uint32_t>(header, 12);
	if (n != sizeof header || field<uint64_t>(header, 0) != first || u16(header + 10) != overflow_page ||
		run == 0 || bytes > run * page_size_ - page_header_bytes || !taken_.take(first, run, readable_))
		return EIO;
	counts_.overflow_pages += run;
	if (!free_db_ && reading_ == FileReading::structure)
		return 0;
	if (int err = read_run(at + static_cast<off_t>(page_header_bytes), bytes))
		return err;
	return free_db_ ? free_list(key, list_.data(), bytes) : 0;
}

// Reads bytes of an overflow run into list_, a list of free pages whole,
// a record's data a part at a time.
int TreeWalk::read_run(off_t at, uint64_t bytes)
{
	constexpr uint64_t part = uint64_t{1} << 20;
	list_.resize(free_db_ ? bytes : std::min(bytes, part));
	for (uint64_t done = 0; done < bytes;) {
		uint64_t size = std::min<uint64_t>(bytes - done, list_.size());
		ssize_t n = pread(fd_, list_.data(), size, at + static_cast<off_t>(done));
		if (n < 0)
			return errno;
		if (n == 0)
			return EIO;
		done += static_cast<uint64_t>(n);
	}
	return 0;
}

int TreeWalk::free_list(std::string_view key, const unsigned char *ids, uint64_t bytes)
{
	uint64_t txnid = field<uint64_t>(reinterpret_cast<const unsigned char *>(key.data()), 0);
	if (txnid == 0 || txnid > txnid_ || bytes % pgno_bytes != 0 || bytes < pgno_bytes)
		return EIO;
	uint64_t count = field<uint64_t>(ids, 0);
	if (count > bytes / pgno_bytes - 1)
		return EIO;
	uint64_t previous = no_page;
	for (uint64_t i = 1; i <= count; i++) {
		uint64_t pgno = field<uint64_t>(ids, i * pgno_bytes);
		if (pgno >= previous || !taken_.take(pgno, 1, last_page_ + 1))
			return EIO;
		previous = pgno;
	}
	return 0;
}

bool sound_tree(const LmdbTree &db, uint64_t last_page) noexcept
{
	if (db.root == no_page)
		return db.depth == 0 && db.branch_pages == 0 && db.leaf_pages == 0 && db.overflow_pages == 0 &&
			db.entries == 0;
	return db.root >= 2 && db.root <= last_page && db.depth >= 1 && db.depth <= deepest && db.leaf_pages >= 1 &&
		db.entries >= 1;
}

bool sound_meta(const LmdbMeta &meta, uint64_t index) noexcept
{
	return meta.pgno == index && meta.page_flags == meta_page && meta.txnid < last_txnid &&
		(meta.txnid % 2 == index || meta.txnid == 0) &&
		(meta.free.flags & ~environment_flags) == free_db_flags && sound_tree(meta.free, meta.last_page) &&
		sound_tree(meta.main, meta.last_page);
}

// The snapshot of transaction txnid, or the current one when txnid is
// not given, once: 0, EINVAL for a file of another kind, EIO for damage,
// EAGAIN when neither meta page is txnid's any more, or the errno of a
// read.  The other meta page may be older, or, when a commit came after
// txnid, newer.
int check_snapshot(int fd, FileReading reading, std::optional<uint64_t> txnid)
{
	LmdbMeta metas[2];
	int current = 0;
	uint64_t file_bytes = 0;
	if (int err = read_metas(fd, metas, current, file_bytes))
		return err;
	if (txnid && metas[current].txnid != *txnid) {
		current = 1 - current;
		if (metas[current].txnid != *txnid)
			return EAGAIN;
	}
	const LmdbMeta &meta = metas[current], &other = metas[1 - current];
	bool other_older = other.txnid <= meta.txnid;
	if (!sound_meta(metas[0], 0) || !sound_meta(metas[1], 1) ||
		(other_older ? other.last_page > meta.last_page : other.last_page < meta.last_page))
		return EIO;
	PageMap taken(meta.last_page + 1);
	TreeWalk walk(fd, meta, file_bytes, taken, reading);
	if (int err = walk.tree(meta.main, false))
		return err;
	if (int err = walk.tree(meta.free, true))
		return err;
	return taken.taken() + 2 == meta.last_page + 1 ? 0 : EIO;
}

// Both meta pages as they are now, bytes and all; empty when the first
// gives no page size.
std::string meta_bytes_of(int fd)
{
	unsigned char first[meta_bytes];
	if (pread(fd, first, sizeof first, 0) != static_cast<ssize_t>(sizeof first))
		return {};
	uint32_t page_size = field<uint32_t>(first, 40);
	std::string bytes(2 * meta_bytes, '\0');
	std::copy(first, first + meta_bytes, bytes.begin());
	if (page_size < meta_bytes ||
		pread(fd, bytes.data() + meta_bytes, meta_bytes, page_size) != static_cast<ssize_t>(meta_bytes))
		return {};
	return bytes;
}

// An open must check the file whole unless its owner alone may have
// written it: the caller or root, and not its group or others.
bool another_user_may_write(const struct stat &st) noexcept
{
	return (st.st_uid != geteuid() && st.st_uid != 0) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// The last check, with no commit of this library's beside it.
int check_with_writers_held_off(int fd, unsigned wait_ms, FileReading reading) noexcept
{
	if (int err = hold_off_writers(fd, wait_ms))
		return err;
	int err = ENOMEM;
	try {
		err = check_snapshot(fd, reading, std::nullopt);
	} catch (const std::bad_alloc &) {
	}
	drop_writer(fd);
	return err;
}

}  // namespace

int verify_file(int fd, unsigned wait_ms, bool writer_held, FileReading reading) noexcept
{
	try {
		for (int walks = 0; walks < most_walks; walks++) {
			std::string before = meta_bytes_of(fd);
			int err = check_snapshot(fd, reading, std::nullopt);
			if (err == 0 || writer_held || before.empty() || meta_bytes_of(fd) == before)
				return err;
		}
	} catch (const std::bad_alloc &) {
		return ENOMEM;
	}
	return check_with_writers_held_off(fd, wait_ms, reading);
}

int verify_snapshot(int fd, uint64_t txnid, FileReading reading) noexcept
{
	try {
		std::string before = meta_bytes_of(fd);
		int err = check_snapshot(fd, reading, txnid);
		// Damage read through a meta page that a commit was rewriting.
		if (err != 0 && err != EAGAIN && meta_bytes_of(fd) != before)
			return EAGAIN;
		return err;
	} catch (const std::bad_alloc &) {
		return ENOMEM;
	}
}

int check_at_open(int fd, const struct stat &st, unsigned wait_ms) noexcept
{
	if (static_cast<uint64_t>(st.st_size) > small_file_bytes && !another_user_may_write(st))
		return 0;
	return verify_file(fd, wait_ms, false, FileReading::structure);
}
