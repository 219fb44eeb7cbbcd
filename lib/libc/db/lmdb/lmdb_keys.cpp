// SPDX-License-Identifier: MIT
#include "lmdb_keys.h"

#include <cstring>

// Maps record keys to LMDB entries and walks them back in key order. KeyTree handles a key of up
// to a chunk with one LMDB call; a longer one goes through find, which follows or makes the
// interior entries and yields the terminal key. TreeCursor keeps a stack of levels: seek sets it
// up and must come before next, descend pushes a level, and settle pops finished ones until it
// meets a record. A change that fails part way leaves its transaction fit only for an abort.
const std::string_view mark_key("\0ndbm", 5);
const std::string_view mark_value("libndbm lmdb 1");

namespace {

const std::string_view nodes_key("\0nodes", 6);
constexpr char node_tag = 0x02;
constexpr char interior_marker = '\xff';
constexpr size_t number_bytes = 8;
// The root's terminal entry of a key of up to a chunk, built without
// taking memory: the tag and the key's bytes.
class ShortKey {
public:
	// Does not check the size: the key must fit in 511 bytes, and callers come here only when it
	// is at most chunk_. val_ points into this object.
	explicit ShortKey(std::string_view key) noexcept
	{
		bytes_[0] = root_tag;
		if (!key.empty())
			std::memcpy(bytes_ + 1, key.data(), key.size());
		val_ = MDB_val{key.size() + 1, bytes_};
	}
	MDB_val *val() noexcept { return &val_; }

private:
	char bytes_[512];  // the tag and a chunk of the largest keys LMDB takes
	MDB_val val_;
};

// Borrows s without a copy, so s must outlive the MDB_val.
MDB_val val(std::string_view s) noexcept
{
	return MDB_val{s.size(), const_cast<char *>(s.data())};
}

std::string_view view(const MDB_val &v) noexcept
{
	return v.mv_size != 0 ? std::string_view(static_cast<const char *>(v.mv_data), v.mv_size) : std::string_view();
}

// Most significant byte first, so that byte order is number order: 258 gives six zero bytes, then
// 0x01 and 0x02.
std::string big_endian(uint64_t n)
{
	std::string out(number_bytes, '\0');
	for (size_t i = 0; i < number_bytes; i++)
		out[i] = static_cast<char>(n >> (8 * (number_bytes - 1 - i)));
	return out;
}

uint64_t number_of(std::string_view bytes) noexcept
{
	uint64_t n = 0;
	// Without the cast, a char of 0xff may be negative and would set all the higher bits of n.
	for (char c : bytes)
		n = n << 8 | static_cast<unsigned char>(c);
	return n;
}

std::string node_level(std::string_view number)
{
	std::string level(1, node_tag);
	level.append(number);
	return level;
}

// The next node number and the count of interior entries.
struct Nodes {
	// Numbers start at 1 because descend counts the root as 0.
	uint64_t next = 1, interiors = 0;
};

int read_nodes(MDB_txn *txn, MDB_dbi dbi, Nodes &nodes)
{
	MDB_val k = val(nodes_key), v;
	int rc = mdb_get(txn, dbi, &k, &v);
	// A missing entry is no error: the defaults stand, 1 for next and 0 for interiors.
	if (rc == MDB_NOTFOUND)
		return 0;
	if (rc != 0)
		return rc;
	if (v.mv_size != 2 * number_bytes)
		return MDB_CORRUPTED;
	nodes.next = number_of(view(v).substr(0, number_bytes));
	nodes.interiors = number_of(view(v).substr(number_bytes));
	return 0;
}

int write_nodes(MDB_txn *txn, MDB_dbi dbi, const Nodes &nodes)
{
	std::string bytes = big_endian(nodes.next) + big_endian(nodes.interiors);
	MDB_val k = val(nodes_key), v = val(bytes);
	return mdb_put(txn, dbi, &k, &v, 0);
}

}  // namespace

// The entries a long key passes on its way to its terminal entry.
struct KeyTree::Path {
	std::vector<std::string> interiors;  // from the root down
	std::vector<std::string> levels;     // the level each names
	std::string terminal;
};

// Counts the interior entry before find writes it, so both belong in one transaction. A deleted
// node's number is not reused until clear.
int KeyTree::new_node(MDB_txn *txn, uint64_t &node) const
{
	Nodes nodes;
	int rc = read_nodes(txn, dbi_, nodes);
	if (rc != 0)
		return rc;
	node = nodes.next++;
	nodes.interiors++;
	return write_nodes(txn, dbi_, nodes);
}

int KeyTree::count_interiors(MDB_txn *txn, int64_t delta) const
{
	Nodes nodes;
	int rc = read_nodes(txn, dbi_, nodes);
	if (rc != 0)
		return rc;
	// Unsigned addition wraps, so a delta of -1 subtracts: 3 + (2^64 - 1) is 2.
	nodes.interiors += static_cast<uint64_t>(delta);
	return write_nodes(txn, dbi_, nodes);
}

// With a chunk of 501, a key of 1200 bytes passes two interior entries and its terminal entry
// holds the last 198 bytes; one of 1002 passes one and leaves 501. Without create, a missing
// interior entry gives MDB_NOTFOUND and an empty path.terminal.
int KeyTree::find(MDB_txn *txn, std::string_view key, bool create, Path &path) const
{
	std::string level(1, root_tag);
	while (key.size() > chunk_) {
		// Below the root this is 9 + chunk_ + 1 bytes, exactly the max_key given to KeyTree.
		std::string interior = level + std::string(key.substr(0, chunk_)) + interior_marker;
		MDB_val k = val(interior), v;
		int rc = mdb_get(txn, dbi_, &k, &v);
		std::string child;
		if (rc == MDB_NOTFOUND && create) {
			uint64_t node = 0;
			rc = new_node(txn, node);
			std::string number = big_endian(node);
			MDB_val n = val(number);
			if (rc == 0)
				rc = mdb_put(txn, dbi_, &k, &n, 0);
			child = node_level(number);
		} else if (rc == 0) {
			if (v.mv_size != number_bytes)
				return MDB_CORRUPTED;
			child = node_level(view(v));
		}
		if (rc != 0)
			return rc;
		path.interiors.push_back(std::move(interior));
		path.levels.push_back(child);
		level = std::move(child);
		key.remove_prefix(chunk_);
	}
	path.terminal = level + std::string(key);
	return 0;
}

int KeyTree::get(MDB_txn *txn, std::string_view key, MDB_val &data) const
{
	if (key.size() <= chunk_)
		return mdb_get(txn, dbi_, ShortKey(key).val(), &data);
	Path path;
	int rc = find(txn, key, false, path);
	if (rc != 0)
		return rc;
	MDB_val k = val(path.terminal);
	return mdb_get(txn, dbi_, &k, &data);
}

int KeyTree::put(MDB_txn *txn, std::string_view key, std::string_view data, bool insert_only) const
{
	unsigned flags = insert_only ? MDB_NOOVERWRITE : 0;
	MDB_val d = val(data);
	if (key.size() <= chunk_)
		return mdb_put(txn, dbi_, ShortKey(key).val(), &d, flags);
	Path path;
	// If the put below returns MDB_KEYEXIST, the terminal entry was there, so find met its
	// interior entries and made none.
	int rc = find(txn, key, true, path);
	if (rc != 0)
		return rc;
	MDB_val k = val(path.terminal);
	return mdb_put(txn, dbi_, &k, &d, flags);
}

namespace {

// Whether the level holds no entry.
int level_empty(MDB_txn *txn, MDB_dbi dbi, const std::string &level, bool &empty)
{
	MDB_cursor *cursor = nullptr;
	int rc = mdb_cursor_open(txn, dbi, &cursor);
	if (rc != 0)
		return rc;
	MDB_val k = val(level), v;
	rc = mdb_cursor_get(cursor, &k, &v, MDB_SET_RANGE);
	empty = rc == MDB_NOTFOUND || (rc == 0 && view(k).substr(0, level.size()) != level);
	mdb_cursor_close(cursor);
	return rc == MDB_NOTFOUND ? 0 : rc;
}

}  // namespace

int KeyTree::del(MDB_txn *txn, std::string_view key) const
{
	if (key.size() <= chunk_)
		return mdb_del(txn, dbi_, ShortKey(key).val(), nullptr);
	Path path;
	int rc = find(txn, key, false, path);
	MDB_val k = val(path.terminal);
	if (rc == 0)
		rc = mdb_del(txn, dbi_, &k, nullptr);
	// The nodes this delete left empty go, from the deepest up.
	for (size_t i = path.levels.size(); rc == 0 && i-- > 0;) {
		bool empty = false;
		rc = level_empty(txn, dbi_, path.levels[i], empty);
		// A level that still has an entry keeps its interior entry, so no level above it can be
		// empty either.
		if (rc != 0 || !empty)
			break;
		MDB_val interior = val(path.interiors[i]);
		rc = mdb_del(txn, dbi_, &interior, nullptr);
		if (rc == 0)
			rc = count_interiors(txn, -1);
	}
	return rc;
}

int KeyTree::interior_count(MDB_txn *txn, uint64_t &count) const
{
	Nodes nodes;
	int rc = read_nodes(txn, dbi_, nodes);
	count = nodes.interiors;
	return rc;
}

int KeyTree::clear(MDB_txn *txn) const
{
	// The 0 empties the database but keeps its handle. The node numbers go too: the next new node
	// is 1.
	int rc = mdb_drop(txn, dbi_, 0);
	MDB_val k = val(mark_key), v = val(mark_value);
	return rc != 0 ? rc : mdb_put(txn, dbi_, &k, &v, 0);
}

TreeCursor::TreeCursor(const KeyTree &tree, MDB_txn *txn) : tree_(tree)
{
	rc_ = mdb_cursor_open(txn, tree.dbi_, &cursor_);
	MDB_stat stat;
	// page_bytes_ stays 0 unless the size is a power of two, since fetch_page_of masks addresses
	// with it.
	if (rc_ == 0 && mdb_env_stat(mdb_txn_env(txn), &stat) == 0 && (stat.ms_psize & (stat.ms_psize - 1)) == 0)
		page_bytes_ = stat.ms_psize;
}

TreeCursor::~TreeCursor()
{
	if (cursor_ != nullptr)
		mdb_cursor_close(cursor_);
}

bool TreeCursor::in_level(const MDB_val &k) const noexcept
{
	const std::string &prefix = levels_.back().prefix;
	if (k.mv_size < prefix.size())
		return false;
	// Most keys are the root's: a byte to compare, not worth a call.
	if (prefix.size() == 1)
		return *static_cast<const char *>(k.mv_data) == prefix[0];
	return std::memcmp(k.mv_data, prefix.data(), prefix.size()) == 0;
}

// Length alone decides, so k must already have passed in_level: a terminal entry is at least one
// byte shorter.
bool TreeCursor::is_interior(const MDB_val &k) const noexcept
{
	return k.mv_size == levels_.back().prefix.size() + tree_.chunk_ + 1;
}

// Enters the node an interior entry names.  Node numbers grow from a
// parent to its children, so that a damaged tree cannot make a walk go
// round for ever.
int TreeCursor::descend(const MDB_val &interior, const MDB_val &child)
{
	if (child.mv_size != number_bytes)
		return MDB_CORRUPTED;
	const std::string &parent = levels_.back().prefix;
	uint64_t parent_node = levels_.size() == 1 ? 0 : number_of(std::string_view(parent).substr(1));
	if (number_of(view(child)) <= parent_node)
		return MDB_CORRUPTED;
	// Cuts off what earlier records left beyond this level's chunks: from the root, everything.
	key_.resize((levels_.size() - 1) * tree_.chunk_);
	key_.append(view(interior).substr(parent.size(), tree_.chunk_));
	levels_.push_back(Level{node_level(view(child)), std::string(view(interior))});
	return 0;
}

int TreeCursor::seek(std::string_view key)
{
	if (rc_ != 0)
		return rc_;
	// An empty key seeks the bare tag 0x01 and so the first root entry; the meta entries, under
	// 0x00, sort before it.
	levels_.assign(1, Level{std::string(1, root_tag), std::string()});
	key_.clear();
	for (;;) {
		const std::string prefix = levels_.back().prefix;
		std::string target = prefix + std::string(key.substr(0, tree_.chunk_));
		MDB_val k = val(target), d;
		int rc = mdb_cursor_get(cursor_, &k, &d, MDB_SET_RANGE);
		if (key.size() <= tree_.chunk_)
			return settle(rc, k, d);
		// The terminal entry of the key's first chunk alone is below key.
		if (rc == 0 && view(k) == target)
			rc = mdb_cursor_get(cursor_, &k, &d, MDB_NEXT);
		// Only the interior entry of this very chunk can lead to key. Any other entry found here
		// is already past key, and settle goes on from it.
		bool continues = rc == 0 && in_level(k) && is_interior(k) && view(k).substr(0, target.size()) == target;
		if (!continues)
			return settle(rc, k, d);
		if ((rc = descend(k, d)) != 0)
			return rc;
		key.remove_prefix(tree_.chunk_);
	}
}

// From an entry at or after the position sought, to the first terminal
// entry there or after it in the walk of the tree.
int TreeCursor::settle(int rc, MDB_val k, MDB_val d)
{
	for (;;) {
		if (rc != 0 && rc != MDB_NOTFOUND)
			return rc;
		// Node levels sort after the root's in LMDB, so running off a level, or off the database's
		// end, finishes only this branch: the walk resumes in the parent.
		if (rc == MDB_NOTFOUND || !in_level(k)) {
			if (levels_.size() == 1)
				return MDB_NOTFOUND;
			std::string interior = std::move(levels_.back().interior);
			levels_.pop_back();
			k = val(interior);
			rc = mdb_cursor_get(cursor_, &k, &d, MDB_SET_RANGE);
			// Steps past the finished interior entry. Were it deleted meanwhile, SET_RANGE would
			// already stand on its successor, and a further step would skip that.
			if (rc == 0 && view(k) == interior)
				rc = mdb_cursor_get(cursor_, &k, &d, MDB_NEXT);
			continue;
		}
		if (is_interior(k)) {
			if ((rc = descend(k, d)) != 0)
				return rc;
			k = val(levels_.back().prefix);
			rc = mdb_cursor_get(cursor_, &k, &d, MDB_SET_RANGE);
			continue;
		}
		data_view_ = view(d);
		if (levels_.size() == 1) {
			key_view_ = view(k).substr(1);
			return 0;
		}
		key_.resize((levels_.size() - 1) * tree_.chunk_);
		key_.append(view(k).substr(levels_.back().prefix.size()));
		key_view_ = key_;
		return 0;
	}
}
